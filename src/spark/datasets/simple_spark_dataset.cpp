// spark.datasets.simple_spark_dataset: SimpleSparkDataset.
#include "../modules.hpp"

namespace zspark {

void exec_simple_spark_dataset(zrt::Tree& tree, py::module_&) { tree.load("datasets.base_spark_dataset"); }

}  // namespace zspark
