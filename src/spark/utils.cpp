// spark.utils: the package's module-level Spark functions.
//
// Module surface, in binding order:
//   List, Optional, Tuple        from typing
//   np, pd                       numpy, pandas
//   proxy_calculation_for_type   from zolm.calculation_handlers
//   SparkDataFrame               from pyspark.sql (DataFrame)
//   col, pandas_udf, xxhash64    from pyspark.sql.functions
//   spark_max, spark_min, spark_sum   pyspark.sql.functions max, min, sum
//   ByteType, DecimalType, DoubleType, FloatType, IntegerType, LongType,
//   ShortType                    from pyspark.sql.types
//   SparkPrecalculatedModel      from .model
//   hash_df(df: SparkDataFrame) -> int
//   computeNumericHistogram(df: SparkDataFrame, value_col: str, bins: int)
//       -> Tuple[List[float], List[int]]
//   computeNumericHistogram2(df: SparkDataFrame, value_col: str,
//       max_val: float, min_val: float, bins: int) -> Tuple[List[float], List[int]]
//   guess_cont_cat_col(data: SparkDataFrame) -> Tuple[List[str], List[str]]
//   predictions_from_sklearn(model, df: SparkDataFrame, feature_cols=None,
//       prediction_label=None, target_label=None, exclude_labels=None)
//       bound to the host calculation "predictions"
#include "modules.hpp"
#include "../runtime/pyops.hpp"

#include <climits>

namespace zspark {

namespace {

using zrt::message;

// ---------------------------------------------------------------------------
// Row-hash checksum
// ---------------------------------------------------------------------------

// The sum of the rows' 64-bit xxhash64 values, as the signed 64-bit total
// that a wrapping sum gives. The hashes are summed as decimal(38,0), which
// cannot overflow (ANSI mode raises on a 64-bit overflow), and the exact
// total is reduced here.
py::object hash_df(Call& c) {
  const py::object& df = c[0];
  py::int_ rows = df.attr("count")();
  if (!(rows > py::int_(0))) return py::int_(0);
  py::list columns;
  for (py::handle name : df.attr("columns")) columns.append(column(name));
  py::object hashes = zrt::global(c, "xxhash64")(*columns).attr("alias")("hash");
  py::object as_decimal = column(py::str("hash")).attr("cast")("decimal(38,0)");
  py::object total = df.attr("select")(hashes)
                         .attr("select")(zrt::global(c, "spark_sum")(as_decimal))
                         .attr("first")()[py::int_(0)];
  // The low 64 bits of the exact total, read as a signed 64-bit integer.
  py::object exact = zrt::builtin("int")(total);
  unsigned long long low = PyLong_AsUnsignedLongLongMask(exact.ptr());
  if (low == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return py::int_(static_cast<long long>(low));
}

// ---------------------------------------------------------------------------
// Numeric histograms
// ---------------------------------------------------------------------------

// The bin count as a C++ integer. Spark numbers the buckets in 64 bits:
// every bucket number up to `n + extra` must fit (`extra` buckets beyond
// the bins, plus the one past the end that the bucket list is built up to).
long long check_bins(const py::object& bins, const char* fn, long long extra) {
  py::object integral = py::module_::import("numbers").attr("Integral");
  if (!py::isinstance(bins, integral))
    zrt::raise(PyExc_TypeError, message(fn, "() bins must be an integer, not ", py::type::of(bins).attr("__name__")));
  py::object index = zrt::checked(PyNumber_Index(bins.ptr()));
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || n > LLONG_MAX - extra - 1)
    zrt::raise(PyExc_OverflowError, message(fn, "() bins is too large: ", index));
  return n;
}

// A bound goes into Spark as a literal, so it must be a finite number.
void check_bound(const py::object& value, const char* fn, const char* what) {
  py::object number = py::module_::import("numbers").attr("Number");
  if (value.is_none() || !py::isinstance(value, number) || PyComplex_Check(value.ptr()))
    zrt::raise(PyExc_TypeError, message(fn, "() ", what, " must be a real number, not ", py::repr(value)));
  bool finite;
  if (zrt::has_attr(value, "is_finite")) finite = zrt::truthy(value.attr("is_finite")());  // Decimal
  else finite = zrt::truthy(py::module_::import("math").attr("isfinite")(value));
  if (!finite) zrt::raise(PyExc_ValueError, message(fn, "() ", what, " must be a finite number, not ", py::repr(value)));
}

// Counts per bucket 1..n_buckets of Spark's width_bucket over [min, max),
// bins without values counted 0, in bucket order. With equal bounds every
// value equal to the bound is counted in the first bucket.
std::vector<py::object> bucket_counts(const py::object& df, const py::object& value_col,
                                      const py::object& min_val, const py::object& max_val,
                                      const py::object& bins, long long n_buckets) {
  py::module_ F = functions();
  py::object value = column(value_col);
  py::object bucket;
  if (min_val.equal(max_val))
    bucket = F.attr("when")(value.attr("__eq__")(number_literal(min_val)), F.attr("lit")(py::int_(1)).attr("cast")("long"));
  else
    bucket = F.attr("width_bucket")(value, number_literal(min_val), number_literal(max_val), F.attr("lit")(bins));
  py::object buckets = df.attr("sparkSession")
                           .attr("range")(1, n_buckets + 1 > 1 ? n_buckets + 1 : 1)
                           .attr("select")(F.attr("col")("id").attr("alias")("bucket"));
  py::object histdf = df.attr("select")(bucket.attr("alias")("bucket"))
                          .attr("groupBy")("bucket")
                          .attr("count")()
                          .attr("join")(buckets, "bucket", "right_outer")
                          .attr("select")(F.attr("col")("bucket"),
                                          F.attr("coalesce")(F.attr("col")("count"), F.attr("lit")(0)).attr("alias")("count"))
                          .attr("orderBy")("bucket");
  std::vector<py::object> counts;
  for (py::handle row : histdf.attr("collect")()) counts.push_back(py::int_(row.attr("__getitem__")("count")));
  return counts;
}

py::list edges(const py::object& min_val, const py::object& step, long long n) {
  py::list out;
  for (long long i = 0; i <= n; ++i) out.append(min_val + py::int_(i) * step);
  return out;
}

py::object compute_numeric_histogram(Call& c) {
  const py::object &df = c[0], &value_col = c[1], &bins = c[2];
  const char* fn = "computeNumericHistogram";
  long long n = check_bins(bins, fn, 1);  // one more bucket: the values equal to the maximum
  py::object min_val = df.attr("select")(zrt::global(c, "spark_min")(column(value_col))).attr("first")()[py::int_(0)];
  py::object max_val = df.attr("select")(zrt::global(c, "spark_max")(column(value_col))).attr("first")()[py::int_(0)];
  if (min_val.is_none() || max_val.is_none())
    zrt::raise(PyExc_TypeError,
               message(fn, "() column ", py::repr(value_col), " holds no non-null value to take the histogram bounds from"));
  check_bound(min_val, fn, "the column's minimum");
  check_bound(max_val, fn, "the column's maximum");
  py::object step = (max_val - min_val) / bins;
  std::vector<py::object> counts = bucket_counts(df, value_col, min_val, max_val, bins, n + 1);
  // The overflow bucket holds the values equal to the maximum: fold it into
  // the last bin.
  if (counts.empty()) zrt::raise(PyExc_IndexError, "list index out of range");
  py::object last = counts.back();
  counts.pop_back();
  if (!counts.empty() && !last.equal(py::int_(0))) counts.back() = counts.back() + last;
  py::list out_counts;
  for (auto& v : counts) out_counts.append(v);
  return py::make_tuple(edges(min_val, step, n), out_counts);
}

py::object compute_numeric_histogram2(Call& c) {
  const py::object &df = c[0], &value_col = c[1], &max_val = c[2], &min_val = c[3], &bins = c[4];
  const char* fn = "computeNumericHistogram2";
  long long n = check_bins(bins, fn, 0);
  check_bound(max_val, fn, "max_val");
  check_bound(min_val, fn, "min_val");
  py::object step = (max_val - min_val) / bins;
  py::list out_counts;
  if (n > 0)
    for (auto& v : bucket_counts(df, value_col, min_val, max_val, bins, n)) out_counts.append(v);
  return py::make_tuple(edges(min_val, step, n), out_counts);
}

// ---------------------------------------------------------------------------
// Column-type guessing
// ---------------------------------------------------------------------------

py::list type_names(const Call& c, std::initializer_list<const char*> classes) {
  py::list names;
  for (const char* cls : classes) names.append(zrt::global(c, cls)().attr("typeName")());
  return names;
}

// The row count and the distinct values of every integral or decimal
// column, in one aggregate. Each column is counted inside a struct: a
// struct of a null is no null, so count_distinct counts a null as one more
// value, as select(<column>).distinct().count() does.
py::object guess_cont_cat_col(Call& c) {
  const py::object& data = c[0];
  py::list names_col = data.attr("columns");
  py::list cat_col;
  py::list numeric = type_names(c, {"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType", "DecimalType"});
  py::list floating = type_names(c, {"FloatType", "DoubleType"});
  py::object schema = data.attr("schema");
  py::module_ F = functions();
  py::list aggregates;
  aggregates.append(F.attr("count")(F.attr("lit")(1)));
  for (py::handle field : schema) {
    py::object t = field.attr("dataType").attr("typeName")();
    if (zrt::contains(numeric, t) && !zrt::contains(floating, t))
      aggregates.append(F.attr("count_distinct")(F.attr("struct")(column(field.attr("name")))));
  }
  py::object found = data.attr("select")(aggregates).attr("first")();
  py::object data_len = found[py::int_(0)];
  py::float_ threshold(0.001);
  size_t next = 1;
  for (py::handle field : schema) {
    py::object t = field.attr("dataType").attr("typeName")();
    if (!zrt::contains(numeric, t)) {
      cat_col.append(field.attr("name"));
    } else if (!zrt::contains(floating, t)) {
      py::object distinct = found[py::int_(next++)];
      py::object ratio = distinct / data_len;  // ZeroDivisionError on a frame without rows
      if (ratio < threshold) cat_col.append(field.attr("name"));
    }
  }
  py::object sorted = zrt::builtin("sorted");
  py::object cats = zrt::new_set(cat_col);
  py::set conts;
  for (py::handle name : names_col)
    if (!zrt::contains(cats, name)) conts.add(name);
  return py::make_tuple(sorted(cats), sorted(conts));
}

// ---------------------------------------------------------------------------
// Predictions of a fitted model
// ---------------------------------------------------------------------------

// Runs in Spark's Python workers, once per batch; captures the broadcast
// model and the feature names.
py::object predict_pandas_udf(Call& c) {
  py::object pd = zrt::global(c, "pd");
  py::object X = pd.attr("concat")(c[0], py::arg("axis") = 1);
  X.attr("columns") = c.captured(1);
  return pd.attr("Series")(c.captured(0).attr("value").attr("predict")(X));
}

const Decl kPredictPandasUdf = {"predict_pandas_udf", "(*cols)", nullptr, predict_pandas_udf};
const char* kPredictPandasUdfQualname = "predictions_from_sklearn.<locals>.predict_pandas_udf";

py::object predictions_from_sklearn(Call& c) {
  const py::object& model = c[0];
  py::object df = c[1];
  py::object feature_cols = c[2], prediction_label = c[3], target_label = c[4], exclude_labels = c[5];
  if (py::type::of(model).is(zrt::global(c, "SparkPrecalculatedModel"))) {
    py::object predicted = model.attr("predict")(df);
    return py::make_tuple(predicted, model.attr("prediction_label"));
  }
  if (prediction_label.is_none()) prediction_label = py::str("predictions");
  if (exclude_labels.is_none()) exclude_labels = py::list();
  if (feature_cols.is_none()) {
    py::list names;
    for (py::handle field : df.attr("schema")) {
      py::object name = field.attr("name");
      if (!name.equal(target_label) && !zrt::contains(exclude_labels, name)) names.append(name);
    }
    feature_cols = names;
  }
  py::object clf_model = df.attr("sparkSession").attr("sparkContext").attr("broadcast")(model);
  py::object udf = zrt::global(c, "pandas_udf")("double")(
      zrt::make_nested(c, kPredictPandasUdf, kPredictPandasUdfQualname, py::make_tuple(clf_model, feature_cols)));
  py::list args;
  for (py::handle name : feature_cols) args.append(column(name));
  df = df.attr("withColumn")(prediction_label, udf(*args));
  if (!target_label.is_none()) {
    py::object label_datatype = df.attr("schema")[target_label].attr("dataType");
    df = df.attr("withColumn")(prediction_label, column(prediction_label).attr("cast")(label_datatype));
  }
  return py::make_tuple(df, prediction_label);
}

const char* kHistogramDoc = R"(
    This is a function to compute the count/frequency histogram of a given DataFrame column
    as long as the column is numeric.

    Parameters
    ----------
    df: the dataframe with the data to compute
    value_col: column name on which to compute the histogram
    bins: number of histogram buckets to compute

    Output Tuple
    ------------
    edges: The bucket edges
    counts: The count for the corresponding buckets
    )";

const char* kHistogram2Doc = R"(
    This is a function to compute the count/frequency histogram of a given DataFrame column
    as long as the column is numeric.

    Parameters
    ----------
    df: the dataframe with the data to compute
    value_col: column name on which to compute the histogram
    min_val: minimum value in the histogram
    max_val: maximum value in the histogram
    bins: number of histogram buckets to compute

    Output Tuple
    ------------
    edges: The bucket edges
    counts: The count for the corresponding buckets
    )";

const char* kGuessDoc = R"(
    Guess which columns of a DataFrame are categorical and which continuous.

    Non-numeric columns are categorical and floating-point columns continuous;
    an integral or decimal column is categorical when its distinct values are
    fewer than 0.001 of the rows.

    Parameters
    ----------
    data: the Spark DataFrame whose columns to sort

    Returns
    -------
    A tuple of two sorted lists of column names: the names taken for
    categorical columns first, those taken for continuous columns second.
    )";

const Decl kHashDf = {"hash_df", "(df: SparkDataFrame) -> int", nullptr, hash_df};
const Decl kHistogram = {"computeNumericHistogram",
                         "(df: SparkDataFrame, value_col: str, bins: int) -> Tuple[List[float], List[int]]",
                         kHistogramDoc, compute_numeric_histogram};
const Decl kHistogram2 = {"computeNumericHistogram2",
                          "(df: SparkDataFrame, value_col: str, max_val: float, min_val: float, bins: int)"
                          " -> Tuple[List[float], List[int]]",
                          kHistogram2Doc, compute_numeric_histogram2};
const Decl kGuess = {"guess_cont_cat_col", "(data: SparkDataFrame) -> Tuple[List[str], List[str]]", kGuessDoc,
                     guess_cont_cat_col};
const Decl kPredictions = {"predictions_from_sklearn",
                           "(model, df: SparkDataFrame, feature_cols: Optional[List[str]] = None, "
                           "prediction_label: Optional[str] = None, target_label: Optional[str] = None, "
                           "exclude_labels: Optional[List[str]] = None)",
                           nullptr, predictions_from_sklearn};

}  // namespace

void exec_utils(zrt::Tree& tree, py::module_& m) {
  zrt::from_import(m, "typing", {"List", "Optional", "Tuple"});
  zrt::import_module(m, "numpy", "np");
  zrt::import_module(m, "pandas", "pd");
  zrt::from_import(m, "zolm.calculation_handlers", {"proxy_calculation_for_type"});
  zrt::from_import(m, "pyspark.sql", {"DataFrame as SparkDataFrame"});
  zrt::from_import(m, "pyspark.sql.functions", {"col", "pandas_udf", "xxhash64"});
  zrt::from_import(m, "pyspark.sql.functions", {"max as spark_max"});
  zrt::from_import(m, "pyspark.sql.functions", {"min as spark_min"});
  zrt::from_import(m, "pyspark.sql.functions", {"sum as spark_sum"});
  zrt::from_import(m, "pyspark.sql.types",
                   {"ByteType", "DecimalType", "DoubleType", "FloatType", "IntegerType", "LongType", "ShortType"});
  zrt::from_import(m, tree.load("model"), {"SparkPrecalculatedModel"});

  zrt::define(m, kHashDf);
  zrt::define(m, kHistogram);
  zrt::define(m, kHistogram2);
  zrt::define(m, kGuess);

  zrt::define(m, kPredictions, m.attr("proxy_calculation_for_type")("predictions", m.attr("SparkDataFrame")));

  // The UDF body is nested in predictions_from_sklearn: the runtime keeps its
  // declaration (not the module's namespace) for unpickling.
  zrt::register_nested(zrt::utf8(m.attr("__name__")), kPredictPandasUdfQualname, kPredictPandasUdf);
}

}  // namespace zspark
