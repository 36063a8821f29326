// The package root: PyInit_spark, the start-up order of the package's
// modules and the package entry.
//
// Module surface, in binding order:
//   _closure                     the private reconstructor of pickled nested functions
//   register_histogram_handler   from zolm
//   SparkDataFrame               from pyspark.sql.dataframe (DataFrame)
//   spark_histogram_handler, spark_ks_2samp           from .calculation_handlers
//   BiasSparkDataset, BiasSparkDatasetBuilder,
//   SimpleSparkDataset, SimpleSparkDatasetBuilder     from .datasets
//   spark_accuracy, spark_demographic_parity, spark_equal_odds_tnr,
//   spark_equal_odds_tpr, spark_equal_opportunity, spark_metric_diff,
//   spark_true_neg_rate, spark_true_pos_rate          from .metrics
//   SparkPrecalculatedModel      from .model
//   predictions_from_sklearn     from .utils
//   register_histogram_handler(SparkDataFrame, spark_histogram_handler)
//   __all__                      the two datasets, the two builders, the model
#include "modules.hpp"
#include "../runtime/pyops.hpp"

namespace zspark {

namespace {

const zrt::ModuleDef kModules[] = {
    {"", true, exec_package},
    {"calculation_handlers", false, exec_calculation_handlers},
    {"metrics", false, exec_metrics},
    {"utils", false, exec_utils},
    {"model", false, exec_model},
    {"datasets", true, exec_datasets},
    {"datasets.base_spark_dataset", false, exec_base_spark_dataset},
    {"datasets.simple_spark_dataset", false, exec_simple_spark_dataset},
    {"datasets.bias_spark_dataset", false, exec_bias_spark_dataset},
    {"datasets.builders", true, exec_builders},
    {"datasets.builders.simple_dataset_builder", false, exec_simple_dataset_builder},
    {"datasets.builders.bias_dataset_builder", false, exec_bias_dataset_builder},
};

}  // namespace

py::object column(py::handle name) {
  py::object quoted = py::str(name).attr("replace")("`", "``");
  return functions().attr("col")(zrt::message("`", quoted, "`"));
}

py::module_ functions() { return py::module_::import("pyspark.sql.functions"); }

py::object number_literal(py::handle value) {
  py::module_ numbers = py::module_::import("numbers");
  bool other_real = !PyFloat_Check(value.ptr()) && py::isinstance(value, numbers.attr("Real")) &&
                    !py::isinstance(value, numbers.attr("Integral"));
  py::object literal = py::reinterpret_borrow<py::object>(value);
  if (other_real) literal = zrt::checked(PyNumber_Float(value.ptr()));
  return functions().attr("lit")(literal);
}

bool floating(py::handle field) {
  std::string type = py::str(field.attr("dataType").attr("typeName")());
  return type == "float" || type == "double";
}

py::object rows_without_nan(const py::object& frame) {
  py::module_ F = functions();
  py::object kept = F.attr("lit")(true);
  for (py::handle field : frame.attr("schema"))
    if (floating(field))
      kept = kept.attr("__and__")(F.attr("isnan")(column(field.attr("name"))).attr("__invert__")());
  return kept;
}

py::object complete_rows(const py::object& frame) {
  py::object complete = rows_without_nan(frame);
  for (py::handle field : frame.attr("schema"))
    complete = complete.attr("__and__")(column(field.attr("name")).attr("isNotNull")());
  return complete;
}

py::object active_session(const Call& call) {
  py::object session = zrt::global(call, "SparkSession").attr("getActiveSession")();
  if (session.is_none()) zrt::raise(PyExc_ValueError, "Unable to create spark session.");
  return session;
}

namespace {

// The extension is installed into the host library's package. Without the
// host, `zolm` is only a namespace package around this file, and nothing
// the package imports from it would be there.
void require_host(const py::module_& root) {
  py::module_ host = py::module_::import("zolm");
  if (!py::getattr(host, "__file__", py::none()).is_none()) return;
  py::object folder = py::module_::import("os.path").attr("dirname")(root.attr("__file__"));
  py::str text = zrt::message("the zolm host library must be installed first: ", root.attr("__name__"),
                              " is an extension of it, and zolm is here only the folder of this extension (",
                              folder, "). Install zolm (in this checkout: pip install ./host), then import ",
                              root.attr("__name__"), " again.");
  zrt::raise_import_error(text, py::str("zolm"));
}

}  // namespace

void exec_package(zrt::Tree& tree, py::module_& root) {
  require_host(root);
  zrt::define(root, zrt::kReconstructor);
  zrt::from_import(root, "zolm", {"register_histogram_handler"});
  zrt::from_import(root, "pyspark.sql.dataframe", {"DataFrame as SparkDataFrame"});
  // Loading the calculations loads utils and model; the datasets load their
  // builders.
  zrt::from_import(root, tree.load("calculation_handlers"), {"spark_histogram_handler", "spark_ks_2samp"});
  zrt::from_import(root, tree.load("datasets"),
                   {"BiasSparkDataset", "BiasSparkDatasetBuilder", "SimpleSparkDataset", "SimpleSparkDatasetBuilder"});
  zrt::from_import(root, tree.load("metrics"),
                   {"spark_accuracy", "spark_demographic_parity", "spark_equal_odds_tnr", "spark_equal_odds_tpr",
                    "spark_equal_opportunity", "spark_metric_diff", "spark_true_neg_rate", "spark_true_pos_rate"});
  zrt::from_import(root, tree.load("model"), {"SparkPrecalculatedModel"});
  zrt::from_import(root, tree.load("utils"), {"predictions_from_sklearn"});

  root.attr("register_histogram_handler")(root.attr("SparkDataFrame"), root.attr("spark_histogram_handler"));

  zrt::set_all(root, {"SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder",
                      "SparkPrecalculatedModel"});
}

}  // namespace zspark

PyMODINIT_FUNC PyInit_spark(void) {
  return PyModuleDef_Init(zrt::package_def("spark", zspark::kModules, std::size(zspark::kModules)));
}
