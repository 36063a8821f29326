// spark.datasets.builders.simple_dataset_builder: SimpleSparkDatasetBuilder.
#include "../../modules.hpp"

namespace zspark {

void exec_simple_dataset_builder(zrt::Tree&, py::module_&) {}

}  // namespace zspark
