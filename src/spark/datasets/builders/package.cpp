// spark.datasets.builders: the dataset builders.
#include "../../modules.hpp"

namespace zspark {

void exec_builders(zrt::Tree& tree, py::module_&) {
  tree.load("datasets.builders.simple_dataset_builder");
  tree.load("datasets.builders.bias_dataset_builder");
}

}  // namespace zspark
