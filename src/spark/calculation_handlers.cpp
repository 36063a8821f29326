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

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace zspark {

namespace {

using zrt::builtin;
using zrt::truthy;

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
// grouped rows arrive; a value the mapping lacks counts 0. Spark groups every
// NaN together, but no two NaN objects are equal as Python keys: each frame's
// NaN group is keyed by the one `nan` given, so the frames' NaN counts meet.
py::object value_counts(const Call& c, const py::object& frame, const py::object& name, const py::object& nan) {
  py::object value = column(name);
  py::object counts = zrt::global(c, "Counter")();
  for (py::handle row : frame.attr("groupBy")(value).attr("agg")(zrt::global(c, "count")(value)).attr("collect")()) {
    py::object key = row[py::int_(0)];
    if (PyFloat_Check(key.ptr()) && std::isnan(PyFloat_AS_DOUBLE(key.ptr()))) key = nan;
    counts[key] = row[py::int_(1)];
  }
  return counts;
}

py::object categorical_histogram(const Call& c, const py::object& expected, const py::object& fresh,
                                 const py::object& name) {
  py::object nan = py::float_(NAN);
  py::object expected_counts = value_counts(c, expected, name, nan);
  py::object new_counts = value_counts(c, fresh, name, nan);
  // Every value that occurs in either frame (never the null group, whose
  // count is 0): the expected frame's first, then those only in the new one.
  py::list categories;
  for (py::handle value : expected_counts)
    if (py::int_(expected_counts[value] + new_counts[value]) > py::int_(0)) categories.append(value);
  for (py::handle value : new_counts)
    if (!zrt::contains(expected_counts, value) && py::int_(new_counts[value]) > py::int_(0)) categories.append(value);
  std::vector<long long> e, n;
  for (py::handle value : categories) {
    e.push_back(zrt::to_int64(expected_counts[value]));
    n.push_back(zrt::to_int64(new_counts[value]));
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
    py::object low = number_literal(edges[i]), high = number_literal(edges[i + 1]);
    py::object inside;
    if (constant)
      inside = i == 0 ? op("__eq__", value, low) : F.attr("lit")(false);
    else
      inside = op("__and__", op("__ge__", value, low), op(i + 1 == bins ? "__le__" : "__lt__", value, high));
    per_bin.append(F.attr("count")(F.attr("when")(inside, true)));
  }
  py::object row = frame.attr("select")(*per_bin).attr("first")();
  std::vector<long long> counts;
  for (size_t i = 0; i < bins; ++i) counts.push_back(zrt::to_int64(row[py::int_(i)]));
  return counts;
}

// A bound that NumPy can scale: a decimal column's bounds come as Decimals.
py::object scalable(const py::object& bound) {
  py::object decimal = py::module_::import("decimal").attr("Decimal");
  return py::isinstance(bound, decimal) ? py::object(py::float_(bound)) : bound;
}

// The column of a frame as the continuous path reads it, in every step:
// NaN is a missing value there, as in dropna, and its rows are left out;
// nulls stay (the union's row count counts them).
py::object binned_values(const py::object& frame, const py::object& name) {
  py::object values = frame.attr("select")(column(name));
  return values.attr("filter")(rows_without_nan(values));
}

template <typename... Parts>
[[noreturn]] void refuse(PyObject* type, const Parts&... parts) {
  zrt::raise(type, zrt::message("spark_histogram_handler() ", parts...));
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
      refuse(PyExc_ValueError, "breakpoints must hold at least two edges, not ", py::repr(breakpoints));
  } else if (!number_of_bins.is_none()) {
    bool integral = py::isinstance(number_of_bins, py::module_::import("numbers").attr("Integral")) &&
                    !PyBool_Check(number_of_bins.ptr());
    if (!integral || !(number_of_bins > py::int_(0)))
      refuse(PyExc_ValueError, "number_of_bins must be a positive integer, not ", py::repr(number_of_bins));
  }

  // The column of both frames, matched by name rather than by position.
  py::object expected = binned_values(expected_dist, name), fresh = binned_values(new_dist, name);
  if (breakpoints.is_none()) {
    py::object value = column(name);
    py::object united = expected.attr("union")(fresh);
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
        refuse(PyExc_ValueError, "cannot place equal-width bins between ", py::repr(minimum), " and ",
               py::repr(maximum), ": the values of column ", py::repr(name), " must be finite");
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
      refuse(PyExc_ValueError, "cannot count values between the bin edges ", py::repr(edges), ": an edge is NaN");

  return py::make_tuple(proportions(bin_counts(expected, name, edges)), proportions(bin_counts(fresh, name, edges)));
}

// ---------------------------------------------------------------------------
// Empirical CDF and two-sample KS test
// ---------------------------------------------------------------------------

// A frame's column without its missing values (null, and NaN in a
// floating-point column), as `na.drop()` drops them, under the name `as`.
py::object present_values(const py::object& df, const py::object& name, const py::object& as) {
  py::object values = df.attr("select")(column(name).attr("alias")(as));
  return values.attr("filter")(complete_rows(values));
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

// Each sample's count of values per distinct value.
py::object counts_per_value(const py::object& tagged) {
  py::module_ F = functions();
  return tagged.attr("groupBy")("value").attr("agg")(F.attr("sum")("in_1").attr("alias")("count_1"),
                                                     F.attr("sum")("in_2").attr("alias")("count_2"));
}

// The statistic is the largest distance between the two samples' empirical
// CDFs over every distinct value of either sample, the CDF of a sample
// counting 0 below its smallest value. Per distinct value, in ascending
// order, a running count of each sample's values up to it divided by the
// sample's size is exactly the CDF that `get_cdf` gives at the sample's last
// value not above it.
struct Statistic {
  py::object ks_stat = py::none();  // None when a sample has no values
  py::object n1 = py::int_(0), n2 = py::int_(0);
};

// The statistic in one pass, from one window over every distinct value in
// order, which Spark evaluates in a single partition: for values without an
// ordering key, and for an input that reads differently each time.
Statistic statistic_in_one_window(const Call& c, const py::object& tagged) {
  py::module_ F = functions();
  py::object Window = zrt::global(c, "Window");
  py::object ordered = Window.attr("orderBy")("value");
  py::object upto = ordered.attr("rowsBetween")(Window.attr("unboundedPreceding"), Window.attr("currentRow"));
  py::object whole = ordered.attr("rowsBetween")(Window.attr("unboundedPreceding"), Window.attr("unboundedFollowing"));
  auto over = [&](const char* count, const py::object& frame) { return F.attr("sum")(count).attr("over")(frame); };
  py::object cumulative = counts_per_value(tagged).attr("select")(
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
  Statistic out;
  out.ks_stat = row[py::int_(0)];
  out.n1 = row[py::int_(1)];
  out.n2 = row[py::int_(2)];
  return out;
}

// Without that single partition: the values' order is cut into kRanges
// ranges at fixed edges, so that each range's running counts come from a
// window partitioned by range and start from the counts of all lower
// ranges, which a small aggregation gives first. A range is found in two
// steps: its block of kBlock ranges, then its place in the block.
constexpr int kBlock = 16;
constexpr int kRanges = kBlock * kBlock;

// A double that orders the values as they order themselves (equal values
// give equal keys; neighbours may share a key, as longs beyond 2^53 do,
// which only puts them in one range): for numbers, dates and timestamps.
// Other types (strings, booleans, timestamps without time zone, ...) have
// none and take the single window.
py::object ordering_key(const py::object& value_type) {
  py::module_ F = functions(), T = py::module_::import("pyspark.sql.types");
  py::object value = F.attr("col")("value");
  if (py::isinstance(value_type, T.attr("NumericType"))) return value.attr("cast")("double");
  if (py::isinstance(value_type, T.attr("DateType"))) return F.attr("unix_date")(value).attr("cast")("double");
  if (py::isinstance(value_type, T.attr("TimestampType")))
    return F.attr("unix_micros")(value).attr("cast")("double");
  return py::none();
}

// An array literal of numbers, made with one call to Spark (a list
// literal costs several per item): their shortest exact decimal forms
// joined by commas, split and cast, which Spark folds into a literal.
py::object array_literal(const py::list& numbers, const char* element_type) {
  py::object text = py::str(",").attr("join")(builtin("map")(builtin("repr"), numbers));
  py::module_ F = functions();
  return F.attr("split")(F.attr("lit")(text), ",").attr("cast")("array<" + std::string(element_type) + ">");
}

// How many of the edges 1 to kBlock - 1 are not above `key`, by a binary
// search whose comparisons take `edge(i)` for edge i.
template <typename Edge>
py::object edges_below(const py::object& key, const Edge& edge, int low = 0, int high = kBlock - 1) {
  if (low == high) return functions().attr("lit")(low);
  int middle = (low + high + 1) / 2;
  return functions()
      .attr("when")(op("__ge__", key, edge(middle)), edges_below(key, edge, middle, high))
      .attr("otherwise")(edges_below(key, edge, low, middle - 1));
}

// The range of a value: the number of the kRanges - 1 ascending edges not
// above its key. It depends on the key alone, so every pass puts a value in
// the same range, and a value equal to an edge in the range above it.
struct RangeColumns {
  py::object block, range;  // "range" reads "block"
};

RangeColumns range_columns(const py::object& key, const py::list& edges) {
  py::module_ F = functions();
  RangeColumns columns;
  // Edges kBlock, 2 kBlock, ... (counted from 1) start the blocks.
  columns.block = edges_below(key, [&](int i) { return F.attr("lit")(edges[i * kBlock - 1]); });
  py::object first = op("__mul__", F.attr("col")("block"), py::int_(kBlock));
  py::object all_edges = array_literal(edges, "double");
  py::object in_block = edges_below(key, [&](int i) {
    return F.attr("element_at")(all_edges, op("__add__", first, py::int_(i)));
  });
  columns.range = op("__add__", first, in_block);
  return columns;
}

py::object with_range(const py::object& frame, const RangeColumns& columns) {
  return frame.attr("withColumn")("block", columns.block)
      .attr("withColumn")("range", columns.range)
      .attr("drop")("block");
}

// What the second pass gives per range (indexed by range): each sample's
// count of values, and whether the range holds one distinct value only.
struct RangeCounts {
  std::vector<long long> count_1 = std::vector<long long>(kRanges), count_2 = std::vector<long long>(kRanges);
  std::vector<bool> one_value = std::vector<bool>(kRanges);
};

// The rows whose keys the edges are taken from: the first kFullyRead rows
// of each input partition and about one in kOneIn of the rest, so that a
// small input is read whole and a large one cheaply. Which rows they are
// changes only how evenly the values spread over the ranges.
constexpr long long kFullyRead = 1024;
constexpr int kOneIn = 16;

py::object picked_for_edges() {
  py::module_ F = functions();
  // The row's place in its partition: the lower 33 bits of the id.
  py::object place = F.attr("monotonically_increasing_id")().attr("bitwiseAND")((1LL << 33) - 1);
  return op("__or__", op("__lt__", place, py::int_(kFullyRead)),
            op("__lt__", F.attr("rand")(0), py::float_(1.0 / kOneIn)));
}

// The statistic over ranges, in up to three passes. The first takes the
// edges, approximate percentiles of the keys of picked values of both
// samples (so that a range holds about as many values as any other, and so
// at most about as many distinct ones), and the sample sizes; the second
// each range's counts. When every range holds one distinct value at most,
// that is all: the running counts at a range's value are the lower ranges'
// counts plus its own. Otherwise the third runs the window and returns per
// range the largest distance and the counts again, which must be the
// second pass's: only an input that reads differently each time makes them
// differ, and then this returns false, as the running counts would have
// started from wrong counts.
bool statistic_by_ranges(const Call& c, const py::object& tagged, const py::object& key, Statistic& out) {
  py::module_ F = functions();
  py::list fractions;
  for (int i = 1; i < kRanges; ++i) fractions.append(py::float_(static_cast<double>(i) / kRanges));
  py::object picked_key = F.attr("when")(F.attr("col")("picked"), key);
  py::object percentiles = F.attr("percentile_approx")(picked_key, array_literal(fractions, "double"), 10 * kRanges);
  py::object edges_and_sizes = tagged.attr("withColumn")("picked", picked_for_edges())
                                   .attr("select")(percentiles, F.attr("sum")("in_1"), F.attr("sum")("in_2"))
                                   .attr("first")();
  // A sample without values: the statistic stays undefined.
  py::object size_1 = edges_and_sizes[py::int_(1)], size_2 = edges_and_sizes[py::int_(2)];
  if (size_1.is_none() || !truthy(size_1) || !truthy(size_2)) return true;
  RangeColumns ranges = range_columns(key, builtin("sorted")(edges_and_sizes[py::int_(0)]));

  RangeCounts counts;
  py::object value = F.attr("col")("value");
  py::object per_range = with_range(tagged, ranges)
                             .attr("groupBy")("range")
                             .attr("agg")(F.attr("sum")("in_1"), F.attr("sum")("in_2"),
                                          op("__eq__", F.attr("min")(value), F.attr("max")(value)));
  for (py::handle row : per_range.attr("collect")()) {
    int range = static_cast<int>(zrt::to_int64(row[py::int_(0)]));
    counts.count_1[range] = zrt::to_int64(row[py::int_(1)]);
    counts.count_2[range] = zrt::to_int64(row[py::int_(2)]);
    counts.one_value[range] = truthy(row[py::int_(3)]);
  }
  long long n1 = 0, n2 = 0;
  std::vector<long long> below_1(kRanges), below_2(kRanges);  // the counts of all lower ranges
  bool one_value_each = true;
  for (int range = 0; range < kRanges; ++range) {
    below_1[range] = n1;
    below_2[range] = n2;
    n1 += counts.count_1[range];
    n2 += counts.count_2[range];
    if (counts.count_1[range] + counts.count_2[range] > 0) one_value_each = one_value_each && counts.one_value[range];
  }
  if (n1 == 0 || n2 == 0) return false;

  double largest = 0.0;
  if (one_value_each) {
    // The distance at each range's value, as the window would compute it.
    for (int range = 0; range < kRanges; ++range) {
      if (counts.count_1[range] + counts.count_2[range] == 0) continue;
      double cdf_1 = static_cast<double>(below_1[range] + counts.count_1[range]) / static_cast<double>(n1);
      double cdf_2 = static_cast<double>(below_2[range] + counts.count_2[range]) / static_cast<double>(n2);
      largest = std::max(largest, std::fabs(cdf_1 - cdf_2));
    }
  } else {
    py::object Window = zrt::global(c, "Window");
    py::object upto = Window.attr("partitionBy")("range").attr("orderBy")("value").attr("rowsBetween")(
        Window.attr("unboundedPreceding"), Window.attr("currentRow"));
    py::object running =
        with_range(counts_per_value(tagged), ranges)
            .attr("select")("range", F.attr("sum")("count_1").attr("over")(upto).attr("alias")("run_1"),
                            F.attr("sum")("count_2").attr("over")(upto).attr("alias")("run_2"));
    py::object index = op("__add__", F.attr("col")("range"), py::int_(1));
    auto cdf = [&](const std::vector<long long>& below, const char* run, long long n) {
      py::list items;
      for (long long count : below) items.append(py::int_(count));
      py::object lower = F.attr("element_at")(array_literal(items, "bigint"), index);
      return op("__truediv__", op("__add__", lower, F.attr("col")(run)), F.attr("lit")(py::int_(n)));
    };
    py::object distance =
        zrt::global(c, "spark_abs")(op("__sub__", cdf(below_1, "run_1", n1), cdf(below_2, "run_2", n2)));
    // Running counts never fall, so their largest value is the range's count.
    py::object spark_max = zrt::global(c, "spark_max");
    py::object rows = running.attr("groupBy")("range")
                          .attr("agg")(spark_max(distance), spark_max("run_1"), spark_max("run_2"))
                          .attr("collect")();
    std::vector<long long> seen_1(kRanges), seen_2(kRanges);
    for (py::handle row : rows) {
      int range = static_cast<int>(zrt::to_int64(row[py::int_(0)]));
      largest = std::max(largest, zrt::to_double(row[py::int_(1)]));
      seen_1[range] = zrt::to_int64(row[py::int_(2)]);
      seen_2[range] = zrt::to_int64(row[py::int_(3)]);
    }
    if (seen_1 != counts.count_1 || seen_2 != counts.count_2) return false;
  }
  out.ks_stat = py::float_(largest);
  out.n1 = py::int_(n1);
  out.n2 = py::int_(n2);
  return true;
}

py::object spark_ks_2samp(Call& c) {
  const py::object &df1 = c[0], &df2 = c[1];
  py::object name = first_column_name(df1);
  py::object tagged = tagged_sample(df1, name, 1).attr("union")(tagged_sample(df2, name, 2));
  py::object key = ordering_key(tagged.attr("schema")[py::int_(0)].attr("dataType"));
  Statistic s;
  if (key.is_none() || !statistic_by_ranges(c, tagged, key, s)) s = statistic_in_one_window(c, tagged);
  // A sample without values leaves the statistic undefined.
  if (s.ks_stat.is_none()) return py::make_tuple(py::none(), py::float_(1.0));

  py::object en = zrt::global(c, "np").attr("sqrt")(s.n1 * s.n2 / py::float_(s.n1 + s.n2));
  py::object prob;
  try {
    py::object sf = zrt::global(c, "sp").attr("stats").attr("kstwobign").attr("sf");
    prob = sf((en + py::float_(0.12) + py::float_(0.11) / en) * s.ks_stat);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    prob = py::float_(1.0);
  }
  return py::make_tuple(s.ks_stat, prob);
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
