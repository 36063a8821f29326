// spark.datasets.builders: the package of the two dataset builders.
//
// Module surface, in binding order:
//   SimpleSparkDatasetBuilder   from .simple_dataset_builder
//   BiasSparkDatasetBuilder     from .bias_dataset_builder
//   __all__                     the two names, in this order
// DatasetError is not re-exported: it lives in simple_dataset_builder.
#include "../../modules.hpp"

namespace zspark {

void exec_builders(zrt::Tree& tree, py::module_& m) {
  zrt::from_import(m, tree.load("datasets.builders.simple_dataset_builder"), {"SimpleSparkDatasetBuilder"});
  zrt::from_import(m, tree.load("datasets.builders.bias_dataset_builder"), {"BiasSparkDatasetBuilder"});
  zrt::set_all(m, {"SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"});
}

}  // namespace zspark
