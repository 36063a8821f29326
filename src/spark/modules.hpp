// The package's modules: one body per module, each in the file named like
// the module. The package root (package.cpp) lists them in one table.
#pragma once

#include "../runtime/klass.hpp"
#include "../runtime/module_tree.hpp"

namespace zspark {

using zrt::Call;
using zrt::Decl;

void exec_package(zrt::Tree&, py::module_&);
void exec_calculation_handlers(zrt::Tree&, py::module_&);
void exec_metrics(zrt::Tree&, py::module_&);
void exec_utils(zrt::Tree&, py::module_&);
void exec_model(zrt::Tree&, py::module_&);
void exec_datasets(zrt::Tree&, py::module_&);
void exec_base_spark_dataset(zrt::Tree&, py::module_&);
void exec_simple_spark_dataset(zrt::Tree&, py::module_&);
void exec_bias_spark_dataset(zrt::Tree&, py::module_&);
void exec_builders(zrt::Tree&, py::module_&);
void exec_simple_dataset_builder(zrt::Tree&, py::module_&);
void exec_bias_dataset_builder(zrt::Tree&, py::module_&);

// A column reference to exactly the column `name`: the name goes in as a
// quoted identifier (backquotes doubled), never as SQL text, so dots,
// spaces and backquotes in a caller's column name mean nothing to Spark.
py::object column(py::handle name);

}  // namespace zspark
