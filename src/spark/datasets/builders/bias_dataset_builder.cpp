// spark.datasets.builders.bias_dataset_builder: BiasSparkDatasetBuilder.
#include "../../modules.hpp"

namespace zspark {

void exec_bias_dataset_builder(zrt::Tree&, py::module_&) {}

}  // namespace zspark
