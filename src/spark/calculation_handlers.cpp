// spark.calculation_handlers: the histogram handler and the two-sample KS
// test that serve the host's drift measures on Spark data.
//
// Module surface, in binding order:
//   Counter                      from collections
//   List, Optional, Tuple        from typing
//   np, sp                       import numpy as np; import scipy as sp
//   proxy_calculation_for_type   from zolm.calculation_handlers
//   SparkDataframe               from pyspark.sql.dataframe (DataFrame)
//   spark_abs                    pyspark.sql.functions abs
//   col, count, cume_dist, last, percentile_approx   from pyspark.sql.functions
//   spark_max, spark_min         pyspark.sql.functions max, min (two imports)
//   Window                       from pyspark.sql.window
//   computeNumericHistogram2     from .utils
//   id_func(x)
//   scale_range(input, min, max)
//   spark_histogram_handler(expected_dist: SparkDataframe, new_dist: SparkDataframe,
//       number_of_bins: Optional[int] = None, bucket_type: str = "bins",
//       is_categorical: bool = False, breakpoints: Optional[List[float]] = None,
//       **kwargs) -> Tuple[List[float], List[float]]
//   get_cdf(df: SparkDataframe, col_name: str) -> SparkDataframe
//   spark_ks_2samp(df1: SparkDataframe, df2: SparkDataframe) -> Tuple[float, float]
//       bound to the host calculation "ks_2samp"
#include "modules.hpp"
#include "../runtime/pyops.hpp"

#include <string>
#include <vector>

namespace zspark {

namespace {

using zrt::text;
using zrt::truthy;

py::module_ functions() { return py::module_::import("pyspark.sql.functions"); }
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// `a == b`, `a < b`, ... on Spark columns (and values), as Python spells them.
py::object op(const char* name, const py::object& a, const py::object& b) { return a.attr(name)(b); }

// The name of a frame's first column.
py::object first_column_name(const py::object& df) { return df.attr("schema")[py::int_(0)].attr("name"); }

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

py::object id_func(Call& c) { return c[0]; }

// Rescales `input` in place so that its smallest element becomes `min` and
// its largest `max`.
py::object scale_range(Call& c) {
  py::object input = c[0];
  const py::object &min = c[1], &max = c[2];
  py::object np = zrt::global(c, "np");
  input += -np.attr("min")(input);
  input *= (max - min) / np.attr("max")(input);
  input += min;
  return builtin("list")(input);
}

// ---------------------------------------------------------------------------
// Histogram handler
// ---------------------------------------------------------------------------

// Each count divided by the total; nothing to count gives an empty list.
py::list proportions(const std::vector<long long>& counts) {
  long long total = 0;
  for (long long n : counts) total += n;
  py::list out;
  if (total > 0)
    for (long long n : counts) out.append(py::float_(static_cast<double>(n) / static_cast<double>(total)));
  return out;
}

// Non-null occurrences per distinct value of the column, in the order the
// grouped rows arrive; a value the mapping lacks counts 0.
py::object value_counts(const Call& c, const py::object& frame, const py::object& name) {
  py::object value = column(name);
  py::object counts = zrt::global(c, "Counter")();
  for (py::handle row : frame.attr("groupBy")(value).attr("agg")(zrt::global(c, "count")(value)).attr("collect")())
    counts[row[py::int_(0)]] = row[py::int_(1)];
  return counts;
}

py::object categorical_histogram(const Call& c, const py::object& expected, const py::object& fresh,
                                 const py::object& name) {
  py::object expected_counts = value_counts(c, expected, name);
  py::object new_counts = value_counts(c, fresh, name);
  // Every value that occurs in either frame (never the null group, whose
  // count is 0): the expected frame's first, then those only in the new one.
  py::list categories;
  for (py::handle value : expected_counts)
    if (py::int_(expected_counts[value] + new_counts[value]) > py::int_(0)) categories.append(value);
  for (py::handle value : new_counts)
    if (!zrt::contains(expected_counts, value) && py::int_(new_counts[value]) > py::int_(0)) categories.append(value);
  std::vector<long long> e, n;
  for (py::handle value : categories) {
    e.push_back(expected_counts[value].cast<long long>());
    n.push_back(new_counts[value].cast<long long>());
  }
  return py::make_tuple(proportions(e), proportions(n));
}

// Counts of a frame's values per bin, in one aggregation. Bin i holds the
// values from edge i up to, not including, edge i + 1; the last bin also
// holds its upper edge. When every edge is equal, the values equal to it
// are in the first bin, as in the numeric histograms.
std::vector<long long> bin_counts(const py::object& frame, const py::object& name, const py::list& edges) {
  py::module_ F = functions();
  py::object value = column(name);
  size_t bins = py::len(edges) - 1;
  bool constant = true;
  for (py::handle edge : edges) constant = constant && edge.equal(edges[0]);
  py::list per_bin;
  for (size_t i = 0; i < bins; ++i) {
    py::object low = F.attr("lit")(edges[i]), high = F.attr("lit")(edges[i + 1]);
    py::object inside;
    if (constant)
      inside = i == 0 ? op("__eq__", value, low) : F.attr("lit")(false);
    else
      inside = op("__and__", op("__ge__", value, low), op(i + 1 == bins ? "__le__" : "__lt__", value, high));
    per_bin.append(F.attr("count")(F.attr("when")(inside, true)));
  }
  py::object row = frame.attr("select")(*per_bin).attr("first")();
  std::vector<long long> counts;
  for (size_t i = 0; i < bins; ++i) counts.push_back(row[py::int_(i)].cast<long long>());
  return counts;
}

// A bound that NumPy can scale: a decimal column's bounds come as Decimals.
py::object scalable(const py::object& bound) {
  py::object decimal = py::module_::import("decimal").attr("Decimal");
  return py::isinstance(bound, decimal) ? py::object(py::float_(bound)) : bound;
}

void refuse(PyObject* type, const std::string& message) {
  zrt::raise(type, "spark_histogram_handler() " + message);
}

py::object spark_histogram_handler(Call& c) {
  const py::object &expected_dist = c[0], &new_dist = c[1], &number_of_bins = c[2], &bucket_type = c[3],
                   &is_categorical = c[4], &breakpoints = c[5];
  py::object name = first_column_name(expected_dist);
  if (truthy(is_categorical)) return categorical_histogram(c, expected_dist, new_dist, name);

  py::list edges;
  if (!breakpoints.is_none()) {
    edges = zrt::new_list(breakpoints);
    if (py::len(edges) < 2)
      refuse(PyExc_ValueError, "breakpoints must hold at least two edges, not " + text(py::repr(breakpoints)));
  } else {
    if (!number_of_bins.is_none()) {
      bool integral = py::isinstance(number_of_bins, py::module_::import("numbers").attr("Integral")) &&
                      !PyBool_Check(number_of_bins.ptr());
      if (!integral || !(number_of_bins > py::int_(0)))
        refuse(PyExc_ValueError, "number_of_bins must be a positive integer, not " + text(py::repr(number_of_bins)));
    }
    // The column of both frames, matched by name rather than by position.
    py::object value = column(name);
    py::object united = expected_dist.attr("select")(value).attr("union")(new_dist.attr("select")(value));
    py::object row = united
                         .attr("select")(zrt::global(c, "count")(functions().attr("lit")(1)),
                                         zrt::global(c, "spark_min")(value), zrt::global(c, "spark_max")(value))
                         .attr("first")();
    py::object union_rows = row[py::int_(0)], minimum = row[py::int_(1)], maximum = row[py::int_(2)];
    // Nothing to bin in either frame.
    if (minimum.is_none() || maximum.is_none()) return py::make_tuple(py::list(), py::list());

    py::object np = zrt::global(c, "np");
    py::object bins = number_of_bins;
    if (bins.is_none()) {
      py::object sturges = py::float_(1.0) + py::float_(3.322) * np.attr("log10")(union_rows);
      bins = builtin("max")(10, builtin("round")(sturges));
    }
    py::object positions = np.attr("arange")(0, bins + py::int_(1)) / bins * py::int_(100);

    if (bucket_type.equal(py::str("bins"))) {
      minimum = scalable(minimum);
      maximum = scalable(maximum);
      py::object isfinite = py::module_::import("math").attr("isfinite");
      if (!truthy(isfinite(minimum)) || !truthy(isfinite(maximum)))
        refuse(PyExc_ValueError, "cannot place equal-width bins between " + text(py::repr(minimum)) + " and " +
                                     text(py::repr(maximum)) + ": the values of column " + text(py::repr(name)) +
                                     " must be finite");
      edges = zrt::new_list(zrt::global(c, "scale_range")(positions, minimum, maximum));
      // Scaling can leave the last edge an ulp off the maximum; the last
      // bin ends at the maximum itself.
      edges[py::len(edges) - 1] = maximum;
    } else if (bucket_type.equal(py::str("quantiles"))) {
      // Spark takes the percentages as fractions.
      py::object fractions = (positions / py::int_(100)).attr("tolist")();
      py::object percentiles = zrt::global(c, "percentile_approx")(value, fractions);
      edges = zrt::new_list(united.attr("select")(percentiles).attr("collect")()[py::int_(0)][py::int_(0)]);
    } else {
      edges = zrt::new_list(positions);
    }
  }
  for (py::handle edge : edges)
    if (truthy(zrt::checked(PyObject_RichCompare(edge.ptr(), edge.ptr(), Py_NE))))
      refuse(PyExc_ValueError, "cannot count values between the bin edges " + text(py::repr(edges)) +
                                   ": an edge is NaN");

  return py::make_tuple(proportions(bin_counts(expected_dist, name, edges)),
                        proportions(bin_counts(new_dist, name, edges)));
}

// ---------------------------------------------------------------------------
// Empirical CDF and two-sample KS test
// ---------------------------------------------------------------------------

// A frame's column without its missing values (null, and NaN in a
// floating-point column), as `na.drop()` drops them, under the name `as`.
// The drop reads column names as SQL, so it runs on an alias of our own.
py::object present_values(const py::object& df, const py::object& name, const py::object& as) {
  return df.attr("select")(column(name).attr("alias")("value"))
      .attr("na")
      .attr("drop")()
      .attr("select")(functions().attr("col")("value").attr("alias")(as));
}

py::object get_cdf(Call& c) {
  const py::object &df = c[0], &col_name = c[1];
  py::object name = first_column_name(df);
  py::object ordered = zrt::global(c, "Window").attr("orderBy")(column(name));
  return present_values(df, name, name)
      .attr("withColumn")(col_name, zrt::global(c, "cume_dist")().attr("over")(ordered))
      .attr("distinct")();
}

// One sample's values, with the sample's count (1 or 0) for each.
py::object tagged_sample(const py::object& df, const py::object& name, int sample) {
  py::module_ F = functions();
  return present_values(df, name, py::str("value"))
      .attr("select")(F.attr("col")("value"), F.attr("lit")(sample == 1 ? 1 : 0).attr("alias")("in_1"),
                      F.attr("lit")(sample == 2 ? 1 : 0).attr("alias")("in_2"));
}

// The statistic: the largest distance between the two samples' empirical
// CDFs over every distinct value of either sample, the CDF of a sample
// counting 0 below its smallest value. Per distinct value, in ascending
// order, a running count of each sample's values up to it divided by the
// sample's size is exactly the CDF that `get_cdf` gives at the sample's
// last value not above it. One aggregation returns the statistic (null
// when a sample has no values) and both sample sizes.
py::object spark_ks_2samp(Call& c) {
  const py::object &df1 = c[0], &df2 = c[1];
  py::module_ F = functions();
  py::object name = first_column_name(df1);
  py::object per_value = tagged_sample(df1, name, 1)
                             .attr("union")(tagged_sample(df2, name, 2))
                             .attr("groupBy")("value")
                             .attr("agg")(F.attr("sum")("in_1").attr("alias")("count_1"),
                                          F.attr("sum")("in_2").attr("alias")("count_2"));
  py::object Window = zrt::global(c, "Window");
  py::object ordered = Window.attr("orderBy")("value");
  py::object upto = ordered.attr("rowsBetween")(Window.attr("unboundedPreceding"), Window.attr("currentRow"));
  py::object whole = ordered.attr("rowsBetween")(Window.attr("unboundedPreceding"), Window.attr("unboundedFollowing"));
  auto over = [&](const char* count, const py::object& frame) { return F.attr("sum")(count).attr("over")(frame); };
  py::object cumulative = per_value.attr("select")(
      over("count_1", upto).attr("alias")("below_1"), over("count_2", upto).attr("alias")("below_2"),
      over("count_1", whole).attr("alias")("n_1"), over("count_2", whole).attr("alias")("n_2"));

  py::object n_1 = F.attr("col")("n_1"), n_2 = F.attr("col")("n_2");
  py::object distance = zrt::global(c, "spark_abs")(op("__sub__", op("__truediv__", F.attr("col")("below_1"), n_1),
                                                       op("__truediv__", F.attr("col")("below_2"), n_2)));
  py::object both = op("__and__", op("__gt__", n_1, F.attr("lit")(0)), op("__gt__", n_2, F.attr("lit")(0)));
  py::object row = cumulative
                       .attr("select")(zrt::global(c, "spark_max")(F.attr("when")(both, distance)),
                                       zrt::global(c, "spark_max")(n_1), zrt::global(c, "spark_max")(n_2))
                       .attr("first")();
  py::object ks_stat = row[py::int_(0)];
  py::object n1 = row[py::int_(1)], n2 = row[py::int_(2)];
  // A sample without values leaves the statistic undefined.
  if (ks_stat.is_none()) return py::make_tuple(py::none(), py::float_(1.0));

  py::object en = zrt::global(c, "np").attr("sqrt")(n1 * n2 / py::float_(n1 + n2));
  py::object prob;
  try {
    py::object sf = zrt::global(c, "sp").attr("stats").attr("kstwobign").attr("sf");
    prob = sf((en + py::float_(0.12) + py::float_(0.11) / en) * ks_stat);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    prob = py::float_(1.0);
  }
  return py::make_tuple(ks_stat, prob);
}

const Decl kIdFunc = {"id_func", "(x)", nullptr, id_func};
const Decl kScaleRange = {"scale_range", "(input, min, max)", nullptr, scale_range};
const Decl kHistogramHandler = {"spark_histogram_handler",
                                "(expected_dist: SparkDataframe, new_dist: SparkDataframe, "
                                "number_of_bins: Optional[int] = None, bucket_type: str = 'bins', "
                                "is_categorical: bool = False, breakpoints: Optional[List[float]] = None, "
                                "**kwargs) -> Tuple[List[float], List[float]]",
                                nullptr, spark_histogram_handler};
const Decl kGetCdf = {"get_cdf", "(df: SparkDataframe, col_name: str) -> SparkDataframe", nullptr, get_cdf};
const Decl kKs2Samp = {"spark_ks_2samp", "(df1: SparkDataframe, df2: SparkDataframe) -> Tuple[float, float]",
                       nullptr, spark_ks_2samp};

}  // namespace

void exec_calculation_handlers(zrt::Tree& tree, py::module_& m) {
  zrt::from_import(m, "collections", {"Counter"});
  zrt::from_import(m, "typing", {"List", "Optional", "Tuple"});
  zrt::import_module(m, "numpy", "np");
  zrt::import_module(m, "scipy", "sp");
  zrt::from_import(m, "zolm.calculation_handlers", {"proxy_calculation_for_type"});
  zrt::from_import(m, "pyspark.sql.dataframe", {"DataFrame as SparkDataframe"});
  zrt::from_import(m, "pyspark.sql.functions", {"abs as spark_abs"});
  zrt::from_import(m, "pyspark.sql.functions", {"col", "count", "cume_dist", "last", "percentile_approx"});
  zrt::from_import(m, "pyspark.sql.functions", {"max as spark_max"});
  zrt::from_import(m, "pyspark.sql.functions", {"min as spark_min"});
  zrt::from_import(m, "pyspark.sql.window", {"Window"});
  zrt::from_import(m, tree.load("utils"), {"computeNumericHistogram2"});

  zrt::define(m, kIdFunc);
  zrt::define(m, kScaleRange);
  zrt::define(m, kHistogramHandler);
  zrt::define(m, kGetCdf);

  zrt::define(m, kKs2Samp, m.attr("proxy_calculation_for_type")("ks_2samp", m.attr("SparkDataframe")));
}

}  // namespace zspark
