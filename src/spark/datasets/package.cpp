// spark.datasets: the dataset classes and their builders.
#include "../modules.hpp"

namespace zspark {

void exec_datasets(zrt::Tree& tree, py::module_&) {
  tree.load("datasets.simple_spark_dataset");
  tree.load("datasets.bias_spark_dataset");
  tree.load("datasets.builders");
}

}  // namespace zspark
