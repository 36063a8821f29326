// spark.metrics: accuracy and fairness metrics bound to host calculations.
#include "modules.hpp"

namespace zspark {

void exec_metrics(zrt::Tree&, py::module_&) {}

}  // namespace zspark
