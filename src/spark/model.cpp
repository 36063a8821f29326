// spark.model: SparkPrecalculatedModel, predictions that are already stored
// in a DataFrame, looked up by the columns it shares with the frame given.
//
// Module surface, in binding order:
//   uuid                      import uuid
//   Optional                  from typing
//   BaseModel                 from zolm.model
//   SparkDataFrame            from pyspark.sql (DataFrame)
//   SparkPrecalculatedModel   class (BaseModel):
//     NAME = "SparkPrecalculated"
//     __init__(self, features: SparkDataFrame, prediction_label: str,
//              model_label: Optional[str] = None) -> None
//     fit(self, x, y)
//     predict(self, x: SparkDataFrame)
#include "modules.hpp"
#include "../runtime/pyops.hpp"

namespace zspark {

namespace {

py::object init(Call& c) {
  py::handle self = c[0];
  self.attr("features") = c[1].attr("persist")();
  self.attr("prediction_label") = c[2];
  self.attr("model_fitted") = self;
  if (c[3].is_none()) {
    py::object uuid = zrt::global(c, "uuid");
    py::str name = py::str(py::type::of(self).attr("NAME"));
    self.attr("model_label") = name + py::str("_") + py::str(uuid.attr("uuid1")());
  } else {
    self.attr("model_label") = c[3];
  }
  return py::none();
}

py::object fit(Call&) { return py::none(); }

py::object predict(Call& c) {
  py::handle self = c[0];
  const py::object& x = c[1];
  if (!py::isinstance(x, zrt::global(c, "SparkDataFrame")))
    zrt::raise(PyExc_ValueError, zrt::message(self.attr("NAME"), " can only predict on a spark dataframe"));
  py::object stored = self.attr("features");
  py::list feature_cols = stored.attr("columns");
  py::list x_cols = x.attr("columns");
  // Join on every column the two frames share (in the stored frame's order).
  py::object x_names = zrt::new_set(x_cols);
  py::list join_cols;
  py::set seen;
  for (py::handle name : feature_cols)
    if (zrt::contains(x_names, name) && !zrt::contains(seen, name)) {
      join_cols.append(name);
      seen.add(name);
    }
  py::object joined = x.attr("join")(stored.attr("dropDuplicates")(py::arg("subset") = feature_cols),
                                     py::arg("on") = join_cols, py::arg("how") = "left");
  py::list selection;
  for (py::handle name : x_cols) selection.append(column(name));
  selection.append(column(self.attr("prediction_label")));
  return joined.attr("select")(selection);
}

const Decl kInit = {"__init__",
                    "(self, features: SparkDataFrame, prediction_label: str, "
                    "model_label: Optional[str] = None) -> None",
                    nullptr, init};
const Decl kFit = {"fit", "(self, x, y)", nullptr, fit};
const Decl kPredict = {"predict", "(self, x: SparkDataFrame)", nullptr, predict};

}  // namespace

void exec_model(zrt::Tree&, py::module_& m) {
  zrt::import_module(m, "uuid");
  zrt::from_import(m, "typing", {"Optional"});
  zrt::from_import(m, "zolm.model", {"BaseModel"});
  zrt::from_import(m, "pyspark.sql", {"DataFrame as SparkDataFrame"});

  zrt::ClassBuilder cls(m, "SparkPrecalculatedModel", nullptr);
  cls.attr("NAME", py::str("SparkPrecalculated")).method(kInit).method(kFit).method(kPredict);
  m.attr("SparkPrecalculatedModel") = cls.build(py::make_tuple(m.attr("BaseModel")));
}

}  // namespace zspark
