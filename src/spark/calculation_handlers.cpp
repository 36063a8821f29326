// spark.calculation_handlers: the histogram handler and the two-sample KS
// test for the host's drift measures.
#include "modules.hpp"

namespace zspark {

void exec_calculation_handlers(zrt::Tree& tree, py::module_&) { tree.load("utils"); }

}  // namespace zspark
