// spark.datasets: the dataset classes and their builders. The builder
// modules take the dataset classes from this package while it is still
// being initialised, so both classes are bound before the builders load.
//
// Module surface, in binding order:
//   SimpleSparkDataset          from .simple_spark_dataset
//   BiasSparkDataset            from .bias_spark_dataset
//   SimpleSparkDatasetBuilder, BiasSparkDatasetBuilder   from .builders
//   __all__                     the four names, in this order
#include "../modules.hpp"

namespace zspark {

void exec_datasets(zrt::Tree& tree, py::module_& m) {
  zrt::from_import(m, tree.load("datasets.simple_spark_dataset"), {"SimpleSparkDataset"});
  zrt::from_import(m, tree.load("datasets.bias_spark_dataset"), {"BiasSparkDataset"});
  zrt::from_import(m, tree.load("datasets.builders"), {"SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"});
  zrt::set_all(m, {"SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"});
}

}  // namespace zspark
