// spark.datasets.base_spark_dataset: BaseSparkDatasetMixin.
#include "../modules.hpp"

namespace zspark {

void exec_base_spark_dataset(zrt::Tree&, py::module_&) {}

}  // namespace zspark
