// spark.metrics: accuracy and fairness metrics on Spark DataFrames, each
// bound to the host calculation of its name as the module loads.
//
// Module surface, in binding order:
//   __doc__                      "\nMetric calculations for spark dataframes\n\n"
//   math                         import math
//   Any, Callable                from typing
//   proxy_calculation_for_type   from zolm.calculation_handlers
//   SparkDataframe               from pyspark.sql.dataframe (DataFrame)
//   col, lit, avg                from pyspark.sql.functions
//   spark_when                   pyspark.sql.functions when
// Then each function, in this order: proxy_calculation_for_type(<host name>,
// SparkDataframe) is called, the function made, wrapped by the decorator it
// returned and bound under its own name. * marks a docstring.
//
// | function                  | host name             | parameters                                        | result |
// |---------------------------|-----------------------|---------------------------------------------------|--------|
// | spark_accuracy            | "accuracy"            | pred: str, label: str, data: SparkDataframe,      |        |
// |                           |                       | **kwargs                                          |        |
// | spark_true_pos_rate       | "true_pos_rate"       | pred: str, label: str, positive_outcome_label:    |        |
// |                           |                       | str, data: SparkDataframe, **kwargs               |        |
// | spark_true_neg_rate       | "true_neg_rate"       | pred: str, label: str, negative_outcome_label:    |        |
// |                           |                       | str, data: SparkDataframe, **kwargs               |        |
// | spark_demographic_parity* | "demographic_parity"  | pred: str, positive_outcome_label: Any,           |        |
// |                           |                       | data: SparkDataframe, **kwargs                    |        |
// | spark_equal_odds_tpr      | "equal_odds_tpr"      | pred: str, label: str, positive_outcome_label:    |        |
// |                           |                       | Any, data: SparkDataframe, **kwargs               |        |
// | spark_equal_odds_tnr      | "equal_odds_tnr"      | pred: str, label: str, negative_outcome_label:    |        |
// |                           |                       | Any, data: SparkDataframe, **kwargs               |        |
// | spark_equal_opportunity*  | "equal_opportunity"   | as spark_equal_odds_tpr                           | dict   |
// | spark_individual_fairness | "individual_fairness" | data, pred, *args, **kwargs                       |        |
// | spark_metric_diff         | "metric_diff"         | metric: Callable, pred: str, label: str,          | float  |
// |                           |                       | protected: str, data: SparkDataframe,             |        |
// |                           |                       | privileged: str, unprivileged: str,               |        |
// |                           |                       | positive_outcome_label: str,                      |        |
// |                           |                       | negative_outcome_label: str, *args, **kwargs      |        |
#include "modules.hpp"
#include "../runtime/pyops.hpp"

namespace zspark {

namespace {

py::object nan(const Call& c) { return zrt::global(c, "math").attr("nan"); }

py::object equals(const py::object& a, const py::object& b) { return a.attr("__eq__")(b); }

// ---------------------------------------------------------------------------
// Rates
// ---------------------------------------------------------------------------

// The share of the frame's rows where `hit` holds, rounded to two decimals
// (halves to even); a row where `hit` is null counts as a miss. NaN for a
// frame without rows.
py::object rate(const Call& c, const py::object& frame, const py::object& hit) {
  py::object one_or_zero = zrt::global(c, "spark_when")(hit, 1).attr("otherwise")(0);
  py::object avg_row = frame.attr("select")(zrt::global(c, "avg")(one_or_zero)).attr("first")();
  if (avg_row.is_none()) return nan(c);
  py::object avg_value = avg_row[py::int_(0)];
  if (avg_value.is_none()) return nan(c);
  return zrt::builtin("round")(avg_value, 2);
}

// The rows whose label is the given outcome; a null label is none of them.
py::object labelled(const Call& c, const py::object& data, const py::object& label, const py::object& outcome) {
  return data.attr("filter")(equals(column(label), zrt::global(c, "lit")(outcome)));
}

py::object spark_accuracy(Call& c) {
  const py::object &pred = c[0], &label = c[1], &data = c[2];
  return rate(c, data, equals(column(pred), column(label)));
}

// True-positive and true-negative rates: accuracy over the rows labelled
// with the outcome.
py::object outcome_rate(Call& c) {
  const py::object &pred = c[0], &label = c[1], &outcome = c[2], &data = c[3];
  return rate(c, labelled(c, data, label, outcome), equals(column(pred), column(label)));
}

py::object spark_demographic_parity(Call& c) {
  const py::object &pred = c[0], &positive_outcome_label = c[1], &data = c[2];
  return rate(c, data, equals(column(pred), zrt::global(c, "lit")(positive_outcome_label)));
}

// ---------------------------------------------------------------------------
// Metrics that reuse a rate
// ---------------------------------------------------------------------------

// Calls the module's bound rate `name` with the four keyword arguments of
// the call, in order, and returns its result unchanged.
py::object reuse(Call& c, const char* name, const char* outcome) {
  return zrt::global(c, name)(py::arg("pred") = c[0], py::arg("label") = c[1], py::arg(outcome) = c[2],
                              py::arg("data") = c[3]);
}

py::object spark_equal_odds_tpr(Call& c) { return reuse(c, "spark_true_pos_rate", "positive_outcome_label"); }
py::object spark_equal_odds_tnr(Call& c) { return reuse(c, "spark_true_neg_rate", "negative_outcome_label"); }
py::object spark_equal_opportunity(Call& c) { return reuse(c, "spark_true_pos_rate", "positive_outcome_label"); }

// ---------------------------------------------------------------------------
// Individual fairness and the difference between groups
// ---------------------------------------------------------------------------

py::object spark_individual_fairness(Call&) {
  zrt::raise(PyExc_NotImplementedError, "Individual fairness not implemented for spark datasets.");
}

py::object spark_metric_diff(Call& c) {
  const py::object &metric = c[0], &pred = c[1], &label = c[2], &protected_ = c[3], &data = c[4],
                   &privileged = c[5], &unprivileged = c[6], &positive_outcome_label = c[7],
                   &negative_outcome_label = c[8];
  py::object name = metric.attr("__name__");
  if (name.equal(py::str("individual_fairness_cf"))) return nan(c);
  py::object priv_data = data.attr("filter")(column(protected_).attr("isin")(privileged));
  py::object unpriv_data = data.attr("filter")(column(protected_).attr("isin")(unprivileged));
  auto on = [&](const py::object& group) -> py::object {
    return metric(py::arg("data") = group, py::arg("pred") = pred, py::arg("label") = label,
                  py::arg("positive_outcome_label") = positive_outcome_label,
                  py::arg("negative_outcome_label") = negative_outcome_label)[name];
  };
  py::object res_priv = on(priv_data);
  py::object res_unpriv = on(unpriv_data);
  if (res_unpriv.equal(py::int_(0))) return nan(c);
  return res_priv - res_unpriv;
}

const char* kModuleDoc = "\nMetric calculations for spark dataframes\n\n";
const char* kDemographicParityDoc = R"(
    Demographic parity = nr of predicted positive labels /
    nr of predictions
    )";
const char* kEqualOpportunityDoc = R"(
    Equal opportunity metric is the same as true_pos_rate
    )";

// In binding order: host calculation name, declaration.
struct Metric {
  const char* calculation;
  Decl decl;
};

const Metric kMetrics[] = {
    {"accuracy", {"spark_accuracy", "(pred: str, label: str, data: SparkDataframe, **kwargs)", nullptr, spark_accuracy}},
    {"true_pos_rate",
     {"spark_true_pos_rate",
      "(pred: str, label: str, positive_outcome_label: str, data: SparkDataframe, **kwargs)", nullptr,
      outcome_rate}},
    {"true_neg_rate",
     {"spark_true_neg_rate",
      "(pred: str, label: str, negative_outcome_label: str, data: SparkDataframe, **kwargs)", nullptr,
      outcome_rate}},
    {"demographic_parity",
     {"spark_demographic_parity", "(pred: str, positive_outcome_label: Any, data: SparkDataframe, **kwargs)",
      kDemographicParityDoc, spark_demographic_parity}},
    {"equal_odds_tpr",
     {"spark_equal_odds_tpr",
      "(pred: str, label: str, positive_outcome_label: Any, data: SparkDataframe, **kwargs)", nullptr,
      spark_equal_odds_tpr}},
    {"equal_odds_tnr",
     {"spark_equal_odds_tnr",
      "(pred: str, label: str, negative_outcome_label: Any, data: SparkDataframe, **kwargs)", nullptr,
      spark_equal_odds_tnr}},
    {"equal_opportunity",
     {"spark_equal_opportunity",
      "(pred: str, label: str, positive_outcome_label: Any, data: SparkDataframe, **kwargs) -> dict",
      kEqualOpportunityDoc, spark_equal_opportunity}},
    {"individual_fairness",
     {"spark_individual_fairness", "(data, pred, *args, **kwargs)", nullptr, spark_individual_fairness}},
    {"metric_diff",
     {"spark_metric_diff",
      "(metric: Callable, pred: str, label: str, protected: str, data: SparkDataframe, privileged: str, "
      "unprivileged: str, positive_outcome_label: str, negative_outcome_label: str, *args, **kwargs) -> float",
      nullptr, spark_metric_diff}},
};

}  // namespace

void exec_metrics(zrt::Tree&, py::module_& m) {
  m.attr("__doc__") = kModuleDoc;
  zrt::import_module(m, "math");
  zrt::from_import(m, "typing", {"Any", "Callable"});
  zrt::from_import(m, "zolm.calculation_handlers", {"proxy_calculation_for_type"});
  zrt::from_import(m, "pyspark.sql.dataframe", {"DataFrame as SparkDataframe"});
  zrt::from_import(m, "pyspark.sql.functions", {"col", "lit", "avg"});
  zrt::from_import(m, "pyspark.sql.functions", {"when as spark_when"});

  // As a decorator line does: the factory is called, then the function is
  // made, wrapped and bound under its name.
  for (const Metric& metric : kMetrics)
    zrt::define(m, metric.decl, m.attr("proxy_calculation_for_type")(metric.calculation, m.attr("SparkDataframe")));
}

}  // namespace zspark
