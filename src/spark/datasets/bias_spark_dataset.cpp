// spark.datasets.bias_spark_dataset: BiasSparkDataset.
#include "../modules.hpp"

namespace zspark {

void exec_bias_spark_dataset(zrt::Tree&, py::module_&) {}

}  // namespace zspark
