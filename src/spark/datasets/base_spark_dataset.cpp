// spark.datasets.base_spark_dataset: BaseSparkDatasetMixin, the Spark side of
// the host's dataset interface. Both dataset classes list it first among
// their bases.
//
// Module surface, in binding order:
//   math, uuid                   import math; import uuid
//   lru_cache                    from functools
//   Number                       from numbers
//   Any, Dict, Iterable, List, Optional, Sequence, Tuple   from typing
//   pd                           import pandas as pd
//   F                            import pyspark.sql.functions as F
//   DataProfile, FeatureDataProfile, FeatureType           from zolm.dataprofile
//   AbstractDataset, DataBackend, DatasetSegment           from zolm.datasets
//   ensure_mutual_exclusion      from zolm.utils
//   SparkSession                 from pyspark.sql
//   DataFrame                    from pyspark.sql.dataframe
//   col, format_string, lit      from pyspark.sql.functions
//   spark_count, spark_max, spark_min, spark_mean, spark_std
//                                pyspark.sql.functions count, max, min, mean, stddev
//                                (five separate imports)
//   ByteType, DecimalType, DoubleType, FloatType, IntegerType, LongType,
//   ShortType, StringType, StructType                      from pyspark.sql.types
//   computeNumericHistogram      from ..utils
//   BaseSparkDatasetMixin        type("BaseSparkDatasetMixin", (), ns)
//
// BaseSparkDatasetMixin members, in namespace order. Kind: prop = property,
// memo = property over its own functools.lru_cache(maxsize=128) table,
// memo fn = method that is its own functools.lru_cache(maxsize=128) table,
// prop+set = property with setter(self, value: Sequence[str]). Every member
// takes `self` first; * marks a docstring.
//
// | member                                               | kind     | parameters after self      | result                      |
// |------------------------------------------------------|----------|----------------------------|-----------------------------|
// | spark_numeric_types                                  | list     | typeName() of Byte, Short, Integer, Long, Float, Double, DecimalType |
// | __init__                                             | method   | training_data: Optional[DataFrame] = None,                |
// |                                                      |          | validation_data: Optional[DataFrame] = None,              |
// |                                                      |          | testing_data: Optional[DataFrame] = None,                 |
// |                                                      |          | feature_names: Optional[Sequence[str]] = None,            |
// |                                                      |          | categorical_features: Optional[Sequence[str]] = None,     |
// |                                                      |          | continuous_features: Optional[Sequence[str]] = None,      |
// |                                                      |          | date_features: Optional[Sequence[str]] = None,            |
// |                                                      |          | id_features: Optional[Sequence[str]] = None,              |
// |                                                      |          | history: Optional[List[Tuple[str, str, dict]]] = None,    |
// |                                                      |          | target_name: Optional[str] = None,                        |
// |                                                      |          | prediction_name: Optional[str] = None,                    |
// |                                                      |          | name: Optional[str] = None,                               |
// |                                                      |          | target_categorical: bool = True,                          |
// |                                                      |          | predictions_categorical: bool = True  (no result type)    |
// | data_backend                                         | prop     |                            | DataBackend                 |
// | overall_checksum                                     | prop     |                            | str                         |
// | checksum                                             | prop     |                            | Dict[str, str]              |
// | history                                              | prop     |                            | List[Tuple[str, str, dict]] |
// | id, name                                             | prop     |                            | str                         |
// | number_of_features, number_of_id_features,           | prop     |                            | int                         |
// |   number_of_date_features                            |          |                            |                             |
// | number_of_samples, number_of_training_samples,       | memo     |                            | int                         |
// |   number_of_validation_samples,                      |          |                            |                             |
// |   number_of_testing_samples                          |          |                            |                             |
// | all_features, features, id_features, date_features,  | prop     |                            | DataFrame                   |
// |   features_training, id_features_training,           |          |                            |                             |
// |   date_features_training, target_training, (the same |          |                            |                             |
// |   four for _validation and _testing), target,        |          |                            |                             |
// |   prediction, prediction_training,                   |          |                            |                             |
// |   prediction_validation, prediction_testing          |          |                            |                             |
// | prediction_name                                      | prop     |                            | Optional[str]               |
// | prediction_categorical, has_predictions              | prop     |                            | bool                        |
// | categorical_features*, continuous_features*          | prop+set |                            | Tuple[str, ...]             |
// | all_feature_names*, feature_names*,                  | prop     |                            | Tuple[str, ...]             |
// |   id_feature_names*, date_feature_names*             |          |                            |                             |
// | target_categorical                                   | prop     |                            | bool                        |
// | target_name                                          | prop     |                            | str                         |
// | feature*, feature_training*, feature_validation*,    | method   | name: str, mask: str = ''  | DataFrame                   |
// |   feature_testing*                                   |          |                            |                             |
// | is_target_categorical                                | method   |                            | bool                        |
// | is_numerical                                         | method   | afeature: str              | bool                        |
// | is_categorical_feature, is_continuous_feature        | method   | afeature: str              | bool                        |
// | is_target_continuous                                 | method   |                            | bool                        |
// | is_id_feature, is_date_feature                       | method   | afeature: str              | bool                        |
// | get_restricted_features                              | method   |                            | Tuple[str, ...]             |
// | to_dataframe*                                        | method   |                            | pd.DataFrame                |
// | get_feature_profile*                                 | method   | feature: str,              | FeatureDataProfile          |
// |                                                      |          | feature_vals: DataFrame, atype: FeatureType              |
// | generate_data_profile*                               | method   | group_by: Optional[str] = None | DataProfile             |
// | histogram                                            | method   | feature_name: str, bins: int = 15  (no result type)      |
// | get_segment_data                                     | memo fn  | name: str, SEGMENT, MASK   | DataFrame                   |
// | filter_count                                         | memo fn  | condition: str, SEGMENT    | int                         |
// | feature_min                                          | method   | name: str, SEGMENT, MASK   | (none)                      |
// | feature_max                                          | method   | name: str, SEGMENT, MASK   | Any                         |
// | feature_combined_std                                 | method   | other_dataset: 'AbstractDataset[DataFrame, DataFrame]' |
// |                                                      |          | (text), name: str, SEGMENT, MASK  -> float               |
// | get_feature_categories                               | method   | name: str, SEGMENT, MASK   | Tuple[Any, ...]             |
// | all_identical                                        | method   | name: str, SEGMENT, MASK   | bool                        |
// | median, mean                                         | method   | name: str, SEGMENT, MASK   | Number                      |
// | quantiles                                            | method   | name: str,                 | List[Number]                |
// |                                                      |          | quantile_vals: List[float], SEGMENT, MASK                |
// | check_column_ordering_violations                     | method   | gt_feature: str, lt_feature: str,  -> Iterable           |
// |                                                      |          | ids: Optional[Tuple[str, ...]] = None                    |
// | check_duplicate_row_violations                       | method   | duplicate_features_subset: Optional[Tuple[str, ...]]     |
// |                                                      |          | = None, ids: Optional[Tuple[str, ...]] = None -> Iterable|
// | check_missing_ids                                    | method   | id_feature: str,  -> Iterable                            |
// |                                                      |          | primary_ids: Optional[List[str]] = None                  |
// | get_metric_calculation_params                        | method   | condition: str = ''        | Tuple                       |
//
// SEGMENT = dataset_segment: DatasetSegment = DatasetSegment.ALL;
// MASK = mask: str = ''.
#include "../modules.hpp"
#include "../../runtime/pyops.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace zspark {

namespace {

// A column name as a literal reference (dots, blanks and backquotes mean
// nothing to Spark in it); anything else, a Column object say, unchanged.
py::object ref(py::handle name) {
  if (PyUnicode_Check(name.ptr())) return column(name);
  return py::reinterpret_borrow<py::object>(name);
}

}  // namespace

py::object select_columns(py::handle frame, py::handle names) {
  py::list refs;
  for (py::handle name : names) refs.append(ref(name));
  return frame.attr("select")(refs);
}

const Segment& segment_of(const Call& call, const py::object& dataset_segment) {
  static const Segment kSplits[] = {
      {"_training_data", "feature_training", "target_training", "protected_training"},
      {"_validation_data", "feature_validation", "target_validation", "protected_validation"},
      {"_testing_data", "feature_testing", "target_testing", "protected_testing"}};
  static const Segment kAll = {"_all_data", "feature", "target", "protected"};
  static const char* const kMembers[] = {"TRAINING", "VALIDATION", "TESTING"};
  py::object segments = zrt::global(call, "DatasetSegment");
  for (int i = 0; i < 3; ++i)
    if (dataset_segment.equal(segments.attr(kMembers[i]))) return kSplits[i];
  return kAll;
}

namespace {

using zrt::contains;
using zrt::is_empty_text;
using zrt::new_list;
using zrt::new_set;
using zrt::message;
using zrt::truthy;

py::object length(py::handle value) { return py::int_(py::len(value)); }

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

enum Arg {
  aSelf,
  aTraining,
  aValidation,
  aTesting,
  aFeatureNames,
  aCategorical,
  aContinuous,
  aDate,
  aId,
  aHistory,
  aTargetName,
  aPredictionName,
  aName,
  aTargetCategorical,
  aPredictionsCategorical,
};

// The target or prediction column must be a column of every split.
void require_column(const py::object& name, const py::object (&splits)[3]) {
  static const char* const kWhere[3] = {" not in training data", " not in validation data", " not in test data"};
  for (int i = 0; i < 3; ++i)
    if (!contains(splits[i].attr("columns"), name)) zrt::raise(PyExc_ValueError, message(name, kWhere[i]));
}

py::object init(Call& c) {
  py::handle self = c[aSelf];
  const py::object& feature_names = c[aFeatureNames];
  if (feature_names.is_none()) zrt::raise(PyExc_ValueError, "No feature names specified.");

  auto or_new_list = [](const py::object& given) { return given.is_none() ? py::object(py::list()) : given; };
  py::object categorical = or_new_list(c[aCategorical]);
  py::object continuous = or_new_list(c[aContinuous]);
  py::object date = or_new_list(c[aDate]);
  py::object ids = or_new_list(c[aId]);

  self.attr("_history") = or_new_list(c[aHistory]);

  py::object data_schema;
  for (Arg split : {aTraining, aValidation, aTesting})
    if (!c[split].is_none()) {
      data_schema = c[split].attr("schema");
      break;
    }
  if (!data_schema) zrt::raise(PyExc_ValueError, "Expected training, validation or test data.");

  py::object spark = active_session(c);

  self.attr("empty_pred") =
      spark.attr("createDataFrame")(py::list(), zrt::global(c, "StructType")(py::list()));

  py::object splits[3];
  for (int i = 0; i < 3; ++i) {
    const py::object& given = c[aTraining + i];
    splits[i] = given.is_none() ? spark.attr("createDataFrame")(py::list(), py::arg("schema") = data_schema) : given;
  }
  const py::object &training = splits[0], &validation = splits[1], &testing = splits[2];

  py::object target_name = c[aTargetName];
  if (target_name.is_none()) target_name = training.attr("columns").attr("__getitem__")(-1);

  require_column(target_name, splits);
  const py::object& prediction_name = c[aPredictionName];
  if (!prediction_name.is_none()) require_column(prediction_name, splits);

  // Every role name must be a feature name; each distinct name is tested once.
  struct RoleCheck {
    const py::object* names;
    const char* before;
  };
  const RoleCheck roles[] = {{&categorical, "Categorical feature \""},
                             {&continuous, "Continuous feature\" "},
                             {&date, "Date feature\" "},
                             {&ids, "ID feature\" "}};
  for (const RoleCheck& role : roles)
    for (py::handle name : new_set(*role.names))
      if (!contains(feature_names, name))
        zrt::raise(PyExc_ValueError, message(role.before, name, "\" not present in features."));

  py::list both = new_list(new_set(categorical).attr("intersection")(continuous));
  if (py::len(both) > 0)
    zrt::raise(PyExc_ValueError, message("Features ", both, " are bothcategorical and continuous."));

  // A name that is also an id or date name keeps only that role.
  py::list categorical_only = new_list(new_set(categorical).attr("difference")(ids, date));
  py::list continuous_only = new_list(new_set(continuous).attr("difference")(ids, date));

  self.attr("_training_data") = training;
  self.attr("_validation_data") = validation;
  self.attr("_testing_data") = testing;
  self.attr("_feature_names") = new_list(feature_names);
  self.attr("_categorical_features") = new_list(categorical_only);
  self.attr("_continuous_features") = new_list(continuous_only);
  self.attr("_date_features") = new_list(date);
  self.attr("_id_features") = new_list(ids);
  self.attr("_target_categorical") = c[aTargetCategorical];
  self.attr("_target_name") = target_name;
  self.attr("_prediction_name") = prediction_name;
  self.attr("_prediction_categorical") = c[aPredictionsCategorical];

  self.attr("_id") = py::str(zrt::global(c, "uuid").attr("uuid4")());
  self.attr("_name") = c[aName].is_none() ? py::object(self.attr("_id")) : c[aName];

  self.attr("_overall_checksum") = py::str("");
  self.attr("_checksum") = py::dict();

  py::object stored_names = self.attr("_feature_names");
  py::object specified = new_set(self.attr("_categorical_features"))
                             .attr("union")(self.attr("_continuous_features"), self.attr("_id_features"),
                                            self.attr("_date_features"));
  py::object unspecified = new_set(stored_names).attr("difference")(specified);
  if (py::len(unspecified) > 0)
    zrt::raise(PyExc_ValueError, message("Category of features ", unspecified, " not specified."));

  py::object training_columns = training.attr("columns");
  long long n = static_cast<long long>(py::len(training_columns));
  long long n_names = static_cast<long long>(py::len(stored_names));
  if (n_names + 1 != n)
    zrt::raise(PyExc_ValueError,
               message("Expecting ", std::to_string(n - 1), " feature names but you provided ", std::to_string(n_names), "."));
  py::object validation_columns = validation.attr("columns");
  if (training_columns.not_equal(validation_columns))
    zrt::raise(PyExc_ValueError, message("Expecting ", std::to_string(n), " features in validationdata but you provided ",
                                         std::to_string(py::len(validation_columns)), "."));
  py::object testing_columns = testing.attr("columns");
  if (training_columns.not_equal(testing_columns))
    zrt::raise(PyExc_ValueError, message("Expecting ", std::to_string(n), " features in testdata but you provided ",
                                         std::to_string(py::len(testing_columns)), "."));

  py::object all_data = training.attr("union")(validation).attr("union")(testing);
  // The union takes the validation split's partition count; a split made
  // from no rows may report none, and Spark refuses to coalesce to zero.
  py::int_ partitions = validation.attr("rdd").attr("getNumPartitions")();
  if (!(partitions > py::int_(0))) partitions = py::int_(1);
  self.attr("_all_data") = all_data.attr("coalesce")(partitions).attr("persist")();

  py::object id_features = self.attr("_id_features"), date_features = self.attr("_date_features");
  py::object stored_target = self.attr("_target_name"), stored_prediction = self.attr("_prediction_name");
  py::list non_id_date;
  for (py::handle name : stored_names)
    if (!contains(id_features, name) && !contains(date_features, name) && name.not_equal(stored_target) &&
        name.not_equal(stored_prediction))
      non_id_date.append(name);
  self.attr("_non_id_date_features") = non_id_date;
  return py::none();
}

// ---------------------------------------------------------------------------
// Identity, counts and projections
// ---------------------------------------------------------------------------

py::object get(Call& c, const char* attr) { return c[0].attr(attr); }

py::object count(Call& c, const char* frame) { return c[0].attr(frame).attr("count")(); }

// `frame`.select(the stored list or name `what`)
py::object project(Call& c, const char* frame, const char* what) {
  py::object names = c[0].attr(what);
  if (PyUnicode_Check(names.ptr())) return c[0].attr(frame).attr("select")(ref(names));
  return select_columns(c[0].attr(frame), names);
}

py::object prediction_of(Call& c, const char* frame) {
  py::handle self = c[0];
  if (!truthy(self.attr("has_predictions"))) return self.attr("empty_pred");
  py::object name = self.attr("_prediction_name");
  if (name.is_none()) return self.attr("empty_pred");
  return self.attr(frame).attr("select")(ref(name));
}

py::object data_backend(Call& c) { return zrt::global(c, "DataBackend").attr("SPARK"); }

py::object all_features(Call& c) {
  return select_columns(c[0].attr("_all_data"), c[0].attr("all_feature_names"));
}

py::object prediction_categorical(Call& c) {
  py::handle self = c[0];
  if (truthy(self.attr("has_predictions"))) return self.attr("_prediction_categorical");
  return self.attr("target_categorical");
}

// ---------------------------------------------------------------------------
// Feature-role lists
// ---------------------------------------------------------------------------

py::object restricted(py::handle self) { return self.attr("get_restricted_features")(); }

// Assigning one of the two lists: `set_attr` gets the given names less the
// restricted ones, `other_attr` every other feature name that is neither an
// id nor a date name.
py::object assign_roles(Call& c, const char* set_attr, const char* other_attr) {
  py::handle self = c[0];
  py::object given = new_set(c[1]);
  py::object known = new_set(self.attr("_feature_names")).attr("union")(restricted(self));
  if (!truthy(given.attr("issubset")(known)))
    zrt::raise(PyExc_ValueError, message("Feature(s) ", given.attr("difference")(known), " not in dataset features."));
  given = given.attr("difference")(restricted(self));
  self.attr(set_attr) = new_list(given);
  self.attr(other_attr) = new_list(new_set(self.attr("_feature_names"))
                                       .attr("difference")(given, self.attr("_id_features"), self.attr("_date_features")));
  py::list others;
  others.append(self.attr("_id_features"));
  others.append(self.attr("_date_features"));
  zrt::global(c, "ensure_mutual_exclusion")(self.attr(set_attr), others);
  return py::none();
}

py::object as_tuple(Call& c, const char* attr) { return py::tuple(c[0].attr(attr)); }

py::object all_feature_names(Call& c) {
  py::handle self = c[0];
  py::list kept;
  for (py::handle name : self.attr("_feature_names"))
    if (!contains(restricted(self), name)) kept.append(name);
  return py::tuple(kept);
}

py::object feature_names(Call& c) {
  py::handle self = c[0];
  py::object ids = self.attr("_id_features"), dates = self.attr("_date_features");
  py::list kept;
  for (py::handle name : self.attr("_feature_names")) {
    if (contains(ids, name) || contains(dates, name)) continue;
    if (!contains(restricted(self), name)) kept.append(name);
  }
  return py::tuple(kept);
}

// ---------------------------------------------------------------------------
// Feature access and type queries
// ---------------------------------------------------------------------------

py::object column_of(Call& c, const char* frame) {
  py::object df = c[0].attr(frame);
  const py::object &name = c[1], &mask = c[2];
  if (is_empty_text(mask)) return df.attr("select")(ref(name));
  return df.attr("filter")(mask).attr("select")(ref(name));
}

py::object feature(Call& c) {
  const py::object &name = c[1], &mask = c[2];
  if (is_empty_text(mask)) return c[0].attr("_all_data").attr("select")(ref(name));
  try {
    return c[0].attr("_all_data").attr("filter")(mask).attr("select")(ref(name));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    zrt::raise_while_handling(
        e, PyExc_ValueError, message("Problem with mask \"", mask, "\" for feature \"", name, "\""));
  }
}

py::object is_numerical(Call& c) {
  py::handle self = c[0];
  const py::object& afeature = c[1];
  for (py::handle field : self.attr("_all_data").attr("schema"))
    if (py::object(field.attr("name")).equal(afeature))
      return py::bool_(contains(self.attr("spark_numeric_types"), field.attr("dataType").attr("typeName")()));
  return py::none();
}

py::object has_role(Call& c, const char* attr) { return py::bool_(contains(c[0].attr(attr), c[1])); }

py::object is_target_continuous(Call& c) { return py::bool_(!truthy(c[0].attr("_target_categorical"))); }

py::object get_restricted_features(Call& c) {
  py::handle self = c[0];
  py::object prediction = self.attr("_prediction_name");
  if (prediction.is_none()) return py::make_tuple(self.attr("_target_name"));
  return py::make_tuple(self.attr("_target_name"), prediction);
}

py::object to_dataframe(Call& c) { return c[0].attr("_all_data").attr("toPandas")(); }

// ---------------------------------------------------------------------------
// Feature and data profiles
// ---------------------------------------------------------------------------

// The column `name` of `frame` with NaN read as null, so that Spark's min
// and max skip it as they skip nulls (Spark orders NaN above every number).
py::object present_values(const Call& c, const py::object& frame, const py::object& name) {
  py::object value = column(name);
  for (py::handle field : frame.attr("schema"))
    if (py::object(field.attr("name")).equal(name)) {
      if (!floating(field)) break;
      py::object F = zrt::global(c, "F");
      return F.attr("when")(F.attr("isnan")(value).attr("__invert__")(), value);
    }
  return value;
}

// Seconds since the epoch of a timestamp (or date) aggregate, from its
// exact microseconds.
py::object epoch_seconds(const Call& c, const py::object& extreme) {
  py::object micros = zrt::global(c, "F").attr("unix_micros")(extreme.attr("cast")("timestamp"));
  return micros.attr("__truediv__")(1000000);
}

// One column to profile: its name, its frame of values, the type asked
// for, and what that type takes: a distinct count (all but Continuous),
// extremes (Continuous and Date).
struct Profiled {
  py::object feature, values, atype;
  bool continuous, date;

  Profiled(const Call& c, py::object feature_, py::object values_, py::object atype_)
      : feature(std::move(feature_)), values(std::move(values_)), atype(std::move(atype_)) {
    py::object kinds = zrt::global(c, "FeatureType");
    continuous = atype.equal(kinds.attr("Continuous"));
    date = !continuous && atype.equal(kinds.attr("Date"));
  }
};

// What the aggregates give for one profile; `distinct` and the extremes
// only where its type takes them.
struct Numbers {
  py::object complete, distinct, lowest, highest;
};

// count(lit(1)): every row of the frame aggregated.
py::object row_count(const Call& c) {
  py::object F = zrt::global(c, "F");
  return F.attr("count")(F.attr("lit")(1));
}

// The aggregates of one profile that deduplicate nothing: its complete
// rows, then its extremes (Continuous and Date). These and the distinct
// count below name columns only, so they read the same over the frame of
// values and over any frame that holds its columns, as _all_data holds
// those of feature(<name>).
void add_counts(const Call& c, const Profiled& p, py::list& aggregates) {
  py::object F = zrt::global(c, "F");
  aggregates.append(F.attr("count")(F.attr("when")(complete_rows(p.values), 1)));
  if (p.continuous || p.date) {
    py::object values = present_values(c, p.values, p.feature);
    py::object lowest = zrt::global(c, "spark_min")(values);
    py::object highest = zrt::global(c, "spark_max")(values);
    if (p.date) {
      lowest = epoch_seconds(c, lowest);
      highest = epoch_seconds(c, highest);
    }
    aggregates.append(lowest);
    aggregates.append(highest);
  }
}

// The values of add_counts, read from `found` at `next` onwards (left past
// them).
void read_counts(const Profiled& p, const py::object& found, size_t& next, Numbers& numbers) {
  numbers.complete = found[py::int_(next++)];
  if (p.continuous || p.date) {
    numbers.lowest = found[py::int_(next++)];
    numbers.highest = found[py::int_(next++)];
  }
}

// The number of distinct complete rows of the frame of values.
py::object distinct_complete(const Call& c, const Profiled& p) {
  py::object F = zrt::global(c, "F");
  py::list all_columns;
  for (py::handle name : p.values.attr("columns")) all_columns.append(column(name));
  return F.attr("count_distinct")(F.attr("when")(complete_rows(p.values), F.attr("struct")(all_columns)));
}

py::object profile_record(const Call& c, const Profiled& p, const py::object& samples, const py::object& rows,
                          const Numbers& numbers) {
  py::object nan = zrt::global(c, "math").attr("nan");
  py::object distinct_values = p.continuous ? samples : numbers.distinct;
  py::object minimum = nan, maximum = nan;
  if (p.continuous || p.date) {
    if (!numbers.lowest.is_none()) minimum = numbers.lowest;
    if (!numbers.highest.is_none()) maximum = numbers.highest;
  }
  py::object missing = rows - numbers.complete;
  // A dataset without rows has no fraction of missing values.
  py::object fraction = samples.equal(py::int_(0)) ? nan : missing / samples;
  return zrt::global(c, "FeatureDataProfile")(
      py::arg("feature") = p.feature, py::arg("condition") = py::none(), py::arg("type") = p.atype,
      py::arg("minimum") = minimum, py::arg("maximum") = maximum, py::arg("distinct_values") = distinct_values,
      py::arg("missing_values") = missing, py::arg("missing_values_percentage") = fraction);
}

// One aggregate over the frame: its rows, its complete rows, the extremes
// of `feature` (Continuous and Date) and the distinct complete rows (every
// type but Continuous), in one Spark query.
py::object get_feature_profile(Call& c) {
  py::handle self = c[0];
  py::object samples = self.attr("number_of_samples");
  Profiled p(c, c[1], c[2], c[3]);
  py::list aggregates;
  aggregates.append(row_count(c));
  add_counts(c, p, aggregates);
  if (!p.continuous) aggregates.append(distinct_complete(c, p));
  py::object found = p.values.attr("select")(aggregates).attr("first")();
  size_t next = 1;
  Numbers numbers;
  read_counts(p, found, next, numbers);
  if (!p.continuous) numbers.distinct = found[py::int_(next)];
  return profile_record(c, p, samples, found[py::int_(0)], numbers);
}

// Whether every member the profile goes through per column is the mixin's
// own: get_feature_profile, and feature, target and prediction, which give
// the frames of values. Then each frame is a projection of _all_data and
// each record what get_feature_profile would build from it, so all of them
// can come from aggregates over _all_data taken once. Where a subclass or
// the instance holds its own, or `self` is no instance of the mixin, each
// column goes through the instance as before.
bool profile_all_at_once(const Call& c, py::handle self) {
  // The namespace of the class that defines this generate_data_profile.
  py::object mixin = c.defining_class();
  if (!py::isinstance(self, mixin)) return false;
  mixin = mixin.attr("__dict__");
  py::object getattr_static = py::module_::import("inspect").attr("getattr_static");
  for (const char* member : {"get_feature_profile", "feature", "target", "prediction"})
    if (!getattr_static(self, member, py::none()).is(mixin[member])) return false;
  return true;
}

// The records of `columns` from two queries over _all_data, whatever their
// number: the row count, complete rows and extremes of all, then the
// distinct counts, where any column takes one. The distinct counts have a
// query of their own: Spark counts several of them by copying every row
// once per distinct count, and the other aggregates' inputs would ride
// along in each copy.
void add_profiles_at_once(const Call& c, py::handle self, const py::object& profile,
                          const std::vector<Profiled>& columns) {
  py::object samples = self.attr("number_of_samples");
  py::list counts, distinct;
  counts.append(row_count(c));
  for (const Profiled& p : columns) {
    add_counts(c, p, counts);
    if (!p.continuous) distinct.append(distinct_complete(c, p));
  }
  py::object all_data = self.attr("_all_data");
  py::object found = all_data.attr("select")(counts).attr("first")();
  py::object found_distinct = distinct.empty() ? py::none() : all_data.attr("select")(distinct).attr("first")();
  py::object rows = found[py::int_(0)];
  size_t next = 1, next_distinct = 0;
  for (const Profiled& p : columns) {
    Numbers numbers;
    read_counts(p, found, next, numbers);
    if (!p.continuous) numbers.distinct = found_distinct[py::int_(next_distinct++)];
    profile.attr("add_feature_profile")(profile_record(c, p, samples, rows, numbers));
  }
}

py::object generate_data_profile(Call& c) {
  py::handle self = c[0];
  if (!c[1].is_none()) zrt::raise(PyExc_NotImplementedError, "Group By not implemented for Spark");
  py::object kinds = zrt::global(c, "FeatureType");
  py::object profile = zrt::global(c, "DataProfile")(py::arg("name") = self.attr("name"),
                                                     py::arg("hash") = self.attr("overall_checksum"));
  bool at_once = profile_all_at_once(c, self);
  std::vector<Profiled> columns;
  // Each column's record now, through the instance's get_feature_profile;
  // or, at once, all of them once the columns are known.
  auto add = [&](py::object name, py::object values, py::object atype) {
    if (at_once) columns.emplace_back(c, std::move(name), std::move(values), std::move(atype));
    else profile.attr("add_feature_profile")(self.attr("get_feature_profile")(name, values, atype));
  };
  auto flagged = [&kinds](py::handle flag) {
    return kinds.attr(truthy(flag) ? "Categorical" : "Continuous");
  };
  for (py::handle name : self.attr("all_feature_names")) {
    const char* kind = truthy(self.attr("is_categorical_feature")(name))  ? "Categorical"
                       : truthy(self.attr("is_continuous_feature")(name)) ? "Continuous"
                       : truthy(self.attr("is_id_feature")(name))         ? "ID"
                                                                          : "Date";
    add(py::reinterpret_borrow<py::object>(name), self.attr("feature")(name), kinds.attr(kind));
  }
  add(self.attr("_target_name"), self.attr("target"), flagged(self.attr("_target_categorical")));
  if (truthy(self.attr("has_predictions")))
    add(self.attr("_prediction_name"), self.attr("prediction"), flagged(self.attr("_prediction_categorical")));
  if (at_once) add_profiles_at_once(c, self, profile, columns);
  return profile;
}

// ---------------------------------------------------------------------------
// Feature histogram
// ---------------------------------------------------------------------------

// Each distinct value with its count, the most frequent first, as texts.
py::object value_counts(const Call& c, const py::object& values, const py::object& name) {
  py::object counted = values.attr("groupBy")(column(name).attr("alias")("value"))
                           .attr("count")()
                           .attr("orderBy")(zrt::global(c, "F").attr("col")("count").attr("desc")())
                           .attr("toPandas")();
  py::list labels, counts;
  for (py::handle entry : counted.attr("iterrows")()) {
    py::object row = entry[py::int_(1)];
    labels.append(py::str(row[py::str("value")]));
    counts.append(py::int_(row[py::str("count")]));
  }
  return py::make_tuple(labels, counts);
}

// A finite value equal to its integer part (truncated towards zero).
bool whole(py::handle value) {
  if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) return false;
  return py::module_::import("math").attr("trunc")(value).equal(value);
}

py::object histogram(Call& c) {
  py::handle self = c[0];
  const py::object &feature_name = c[1], &bins = c[2];
  py::object all_data = self.attr("_all_data");
  if (!contains(all_data.attr("columns"), feature_name))
    zrt::raise(PyExc_ValueError, message("No feature, protected feature or target ", feature_name, " in dataset."));
  py::object type_name;
  for (py::handle field : all_data.attr("schema"))
    if (py::object(field.attr("name")).equal(feature_name)) {
      type_name = field.attr("dataType").attr("typeName")();
      break;
    }
  // The column without missing values (dropna's rule, by reference rather
  // than by name, which dropna would resolve as a path).
  py::object values = all_data.attr("select")(column(feature_name));
  values = values.attr("filter")(complete_rows(values));
  if (!contains(self.attr("spark_numeric_types"), type_name)) return value_counts(c, values, feature_name);

  // At most 101 distinct values with their counts: more than 100, or one
  // that is not whole, and the column is binned by width.
  py::list probe = values.attr("groupBy")(column(feature_name).attr("alias")("value"))
                       .attr("count")()
                       .attr("limit")(101)
                       .attr("collect")();
  py::list labels, counts;
  // An empty probe (no value at all) gives an empty histogram.
  bool encoded = py::len(probe) <= 100;
  for (py::handle entry : probe) {
    if (!encoded) break;
    encoded = whole(entry[py::int_(0)]);
  }
  if (encoded) {
    // One bin per distinct value, in ascending order, labelled with the value.
    probe.attr("sort")();
    for (py::handle entry : probe) {
      labels.append(py::str(zrt::builtin("int")(entry[py::int_(0)])));
      counts.append(py::int_(entry[py::int_(1)]));
    }
    return new_list(py::make_tuple(labels, counts));
  }
  py::object binned = zrt::global(c, "computeNumericHistogram")(values, feature_name, bins);
  for (py::handle edge : binned[py::int_(0)]) labels.append(py::str(zrt::builtin("round")(edge, 2)));
  return new_list(py::make_tuple(labels, binned[py::int_(1)]));
}

// ---------------------------------------------------------------------------
// Segment data and filtered counts
// ---------------------------------------------------------------------------

py::object get_segment_data(Call& c) {
  py::handle self = c[0];
  const py::object &name = c[1], &mask = c[3];
  const Segment& segment = segment_of(c, c[2]);
  py::object target_name = self.attr("target_name");
  if (!name.equal(target_name)) return self.attr(segment.feature)(name, mask);
  if (is_empty_text(mask)) return self.attr(segment.target);
  return self.attr(segment.frame).attr("filter")(mask).attr("select")(column(target_name));
}

py::object filter_count(Call& c) {
  const py::object& condition = c[1];
  py::object frame = c[0].attr(segment_of(c, c[2]).frame);
  if (!is_empty_text(condition)) frame = frame.attr("filter")(py::arg("condition") = condition);
  return frame.attr("count")();
}

// ---------------------------------------------------------------------------
// Segment statistics
// ---------------------------------------------------------------------------

// The column of a segment, served by `dataset`'s own get_segment_data with
// the three keywords every statistic passes (so they share memo entries).
py::object segment_column(py::handle dataset, py::handle name, py::handle dataset_segment, py::handle mask) {
  return dataset.attr("get_segment_data")(py::arg("name") = name, py::arg("dataset_segment") = dataset_segment,
                                          py::arg("mask") = mask);
}

// The one field of a global aggregate over `frame`.
py::object aggregate(const py::object& frame, const py::object& expression) {
  return frame.attr("select")(expression).attr("first")()[py::int_(0)];
}

py::object nan_if_none(const Call& c, py::object value) {
  return value.is_none() ? zrt::global(c, "math").attr("nan") : value;
}

// feature_min, feature_max: c = (self, name, dataset_segment, mask)
py::object extreme(Call& c, const char* function) {
  py::object frame = segment_column(c[0], c[1], c[2], c[3]);
  return aggregate(frame, zrt::global(c, function)(column(c[1])));
}

py::object feature_combined_std(Call& c) {
  py::handle self = c[0];
  const py::object &other = c[1], &name = c[2], &dataset_segment = c[3], &mask = c[4];
  if (py::object(other.attr("data_backend")).not_equal(self.attr("data_backend")))
    zrt::raise(PyExc_ValueError, "Incompatible dataset backends");
  py::object mine = segment_column(self, name, dataset_segment, mask);
  py::object theirs = segment_column(other, name, dataset_segment, mask);
  return aggregate(mine.attr("union")(theirs), zrt::global(c, "spark_std")(column(name)));
}

// The distinct values in ascending order; a null, Spark's lowest in
// ascending order, comes first.
py::object get_feature_categories(Call& c) {
  const py::object& name = c[1];
  py::object frame = segment_column(c[0], name, c[2], c[3]);
  py::list found;
  bool null = false;
  for (py::handle row : frame.attr("dropDuplicates")().attr("collect")()) {
    py::object value = row[name];
    if (value.is_none()) null = true;
    else found.append(value);
  }
  found.attr("sort")();
  if (null) found.insert(0, py::none());
  return py::tuple(found);
}

py::object all_identical(Call& c) {
  py::object frame = segment_column(c[0], c[1], c[2], c[3]);
  return py::bool_(py::len(frame.attr("dropDuplicates")().attr("limit")(2).attr("collect")()) == 1);
}

py::object median(Call& c) {
  const py::object& name = c[1];
  py::object frame = segment_column(c[0], name, c[2], c[3]);
  py::list half;
  half.append(py::float_(0.5));
  py::object median = zrt::global(c, "F").attr("percentile_approx")(column(name), half, 10000).attr("alias")("median");
  py::object found = frame.attr("select")(median).attr("first")()[py::str("median")];
  if (found.is_none()) return zrt::global(c, "math").attr("nan");
  return found[py::int_(0)];
}

py::object mean(Call& c) {
  const py::object& name = c[1];
  py::object frame = segment_column(c[0], name, c[2], c[3]);
  py::object mean = zrt::global(c, "spark_mean")(column(name)).attr("alias")("mean");
  return nan_if_none(c, frame.attr("select")(mean).attr("first")()[py::str("mean")]);
}

py::object quantiles(Call& c) {
  const py::object &name = c[1], &quantile_vals = c[2];
  py::object frame = segment_column(c[0], name, c[3], c[4]);
  // The percentages are doubles to Spark, and py4j cannot hand over a
  // Fraction: a list or tuple of them (what percentile_approx reads as one)
  // goes in as floats. A single value or a Column passes as given.
  py::object percentages = quantile_vals;
  if (PyList_Check(quantile_vals.ptr()) || PyTuple_Check(quantile_vals.ptr())) percentages = zrt::floats(quantile_vals);
  py::object quantiles =
      zrt::global(c, "F").attr("percentile_approx")(column(name), percentages, 1000000).attr("alias")("quantiles");
  py::object found = frame.attr("select")(quantiles).attr("collect")()[py::int_(0)][py::str("quantiles")];
  if (!found.is_none()) return found;
  py::list nans;
  for (size_t i = 0, n = py::len(quantile_vals); i < n; ++i) nans.append(zrt::global(c, "math").attr("nan"));
  return nans;
}

// ---------------------------------------------------------------------------
// Data-quality checks
// ---------------------------------------------------------------------------

// The id list of a check: none means the dataset's id features; every name
// given must be one of them.
py::list id_list(py::handle self, py::object ids) {
  py::object id_names = self.attr("id_feature_names");
  if (ids.is_none()) ids = id_names;
  if (py::len(ids) > 0)
    for (py::handle aid : ids)
      if (!contains(id_names, aid)) zrt::raise(PyExc_ValueError, message(aid, " is not a valid id feature."));
  return new_list(ids);
}

// The names that identify a reported row: the given ones when there are
// any, else every feature outside `left_out`, sorted.
py::list key_columns(py::handle self, const py::list& given, py::handle left_out) {
  if (py::len(given) > 0) return given;
  py::list others;
  for (py::handle name : self.attr("all_feature_names"))
    if (!contains(left_out, name)) others.append(name);
  others.attr("sort")();
  return others;
}

// "key=value|key=value" over the key columns, rendered by format_string
// (a null as "null"). Each "%" of a name is doubled in the pattern so that
// the name stands there literally. Without keys: a null string.
py::object record_id(const Call& c, const py::list& keys) {
  if (py::len(keys) == 0)
    return zrt::global(c, "lit")(py::none()).attr("cast")(zrt::global(c, "StringType")());
  py::list pieces, args;
  for (py::handle name : keys) {
    pieces.append(message(py::str(name).attr("replace")("%", "%%"), "=%s"));
    args.append(column(name));
  }
  return zrt::global(c, "format_string")(py::str("|").attr("join")(pieces), *args);
}

py::object offending_rows(const py::object& frame) { return frame.attr("toPandas")().attr("iterrows")(); }

py::object check_column_ordering_violations(Call& c) {
  py::handle self = c[0];
  const py::object &gt_feature = c[1], &lt_feature = c[2];
  py::object names = self.attr("all_feature_names"), target = self.attr("target_name");
  for (const py::object* given : {&gt_feature, &lt_feature})
    if (!contains(names, *given) && given->not_equal(target))
      zrt::raise(PyExc_ValueError, message("Feature or target ", *given, " does not exist."));
  py::list include_columns;
  include_columns.append(py::str("order_violation_id"));
  include_columns.append(lt_feature);
  include_columns.append(gt_feature);
  py::list ids = id_list(self, c[3]);
  for (py::handle aid : ids) include_columns.append(aid);
  py::list keys = key_columns(self, ids, py::make_tuple(gt_feature, lt_feature));
  py::object violations = self.attr("_all_data")
                              .attr("withColumn")("order_violation_id", record_id(c, keys))
                              .attr("where")(column(lt_feature).attr("__gt__")(column(gt_feature)));
  return offending_rows(select_columns(violations, include_columns));
}

// Every row of a group of two or more rows with equal values on the subset,
// nulls matching nulls (the grouping's own equality).
py::object check_duplicate_row_violations(Call& c) {
  py::handle self = c[0];
  const py::object& given_subset = c[1];
  py::list ids = id_list(self, c[2]);
  py::object names = self.attr("all_feature_names");
  // The subset's distinct names, each at its first place; by default every
  // feature but the ids.
  bool by_default = given_subset.is_none();
  py::list subset;
  for (py::handle name : by_default ? names : given_subset) {
    if (by_default && contains(ids, name)) continue;
    if (!contains(subset, name)) subset.append(name);
  }
  py::object features = self.attr("all_features");
  py::list keys = key_columns(self, ids, subset);

  py::list subset_columns;
  for (py::handle name : subset) subset_columns.append(column(name));
  std::string flag = "is_duplicate";
  while (contains(features.attr("columns"), py::str(flag))) flag += '_';
  py::object group = py::module_::import("pyspark.sql.window").attr("Window").attr("partitionBy")(subset_columns);
  py::object in_group = zrt::global(c, "spark_count")(zrt::global(c, "lit")(1)).attr("over")(group);
  py::object duplicates = features.attr("withColumn")(flag, in_group.attr("__gt__")(1).attr("cast")("int"))
                              .attr("filter")(column(py::str(flag)).attr("__gt__")(0));
  duplicates = select_columns(duplicates, names);
  if (py::len(subset) > 0) duplicates = duplicates.attr("orderBy")(subset_columns);
  return offending_rows(duplicates.attr("withColumn")("duplicate_record_id", record_id(c, keys)));
}

py::object check_missing_ids(Call& c) {
  py::handle self = c[0];
  const py::object& id_feature = c[1];
  py::object primary_ids = c[2];
  py::list given;
  if (primary_ids.is_none()) {
    for (py::handle name : self.attr("id_feature_names"))
      if (py::handle(name).not_equal(id_feature)) given.append(name);
  } else {
    given = new_list(primary_ids);
  }
  py::list keys = key_columns(self, given, py::make_tuple(id_feature));
  py::object missing = self.attr("all_features").attr("filter")(column(id_feature).attr("isNull")());
  return offending_rows(missing.attr("withColumn")("missing_record_id", record_id(c, keys)));
}

// ---------------------------------------------------------------------------
// Metric calculation parameters
// ---------------------------------------------------------------------------

py::object get_metric_calculation_params(Call& c) {
  py::handle self = c[0];
  const py::object& condition = c[1];
  py::list calculation_features = new_list(self.attr("_non_id_date_features"));
  calculation_features.append(self.attr("target_name"));
  if (truthy(self.attr("has_predictions"))) calculation_features.append(self.attr("prediction_name"));
  py::object frame = self.attr("_validation_data");
  if (!is_empty_text(condition)) frame = frame.attr("filter")(condition);
  return py::make_tuple(select_columns(frame, calculation_features), self.attr("prediction_name"), self.attr("target_name"),
                        py::none());
}

// ---------------------------------------------------------------------------
// Declarations
// ---------------------------------------------------------------------------

const Decl kInit = {"__init__",
                    "(self, training_data: Optional[DataFrame] = None, "
                    "validation_data: Optional[DataFrame] = None, "
                    "testing_data: Optional[DataFrame] = None, "
                    "feature_names: Optional[Sequence[str]] = None, "
                    "categorical_features: Optional[Sequence[str]] = None, "
                    "continuous_features: Optional[Sequence[str]] = None, "
                    "date_features: Optional[Sequence[str]] = None, "
                    "id_features: Optional[Sequence[str]] = None, "
                    "history: Optional[List[Tuple[str, str, dict]]] = None, "
                    "target_name: Optional[str] = None, "
                    "prediction_name: Optional[str] = None, "
                    "name: Optional[str] = None, "
                    "target_categorical: bool = True, "
                    "predictions_categorical: bool = True)",
                    nullptr, init};

#define GETTER(member, result, body) const Decl k_##member = {#member, "(self) -> " result, nullptr, body}

GETTER(data_backend, "DataBackend", data_backend);
GETTER(overall_checksum, "str", [](Call& c) { return get(c, "_overall_checksum"); });
GETTER(checksum, "Dict[str, str]", [](Call& c) { return get(c, "_checksum"); });
GETTER(history, "List[Tuple[str, str, dict]]", [](Call& c) { return get(c, "_history"); });
GETTER(id, "str", [](Call& c) { return get(c, "_id"); });
GETTER(name, "str", [](Call& c) { return get(c, "_name"); });
GETTER(number_of_features, "int", [](Call& c) { return length(c[0].attr("feature_names")); });
GETTER(number_of_id_features, "int", [](Call& c) { return length(c[0].attr("_id_features")); });
GETTER(number_of_date_features, "int", [](Call& c) { return length(c[0].attr("_date_features")); });
GETTER(number_of_samples, "int", [](Call& c) { return count(c, "_all_data"); });
GETTER(number_of_training_samples, "int", [](Call& c) { return count(c, "_training_data"); });
GETTER(number_of_validation_samples, "int", [](Call& c) { return count(c, "_validation_data"); });
GETTER(number_of_testing_samples, "int", [](Call& c) { return count(c, "_testing_data"); });
GETTER(all_features, "DataFrame", all_features);
GETTER(features, "DataFrame", [](Call& c) { return project(c, "_all_data", "_non_id_date_features"); });
GETTER(id_features, "DataFrame", [](Call& c) { return project(c, "_all_data", "_id_features"); });
GETTER(date_features, "DataFrame", [](Call& c) { return project(c, "_all_data", "_date_features"); });
GETTER(features_training, "DataFrame", [](Call& c) { return project(c, "_training_data", "_non_id_date_features"); });
GETTER(id_features_training, "DataFrame", [](Call& c) { return project(c, "_training_data", "_id_features"); });
GETTER(date_features_training, "DataFrame", [](Call& c) { return project(c, "_training_data", "_date_features"); });
GETTER(target_training, "DataFrame", [](Call& c) { return project(c, "_training_data", "_target_name"); });
GETTER(features_validation, "DataFrame",
       [](Call& c) { return project(c, "_validation_data", "_non_id_date_features"); });
GETTER(id_features_validation, "DataFrame", [](Call& c) { return project(c, "_validation_data", "_id_features"); });
GETTER(date_features_validation, "DataFrame",
       [](Call& c) { return project(c, "_validation_data", "_date_features"); });
GETTER(target_validation, "DataFrame", [](Call& c) { return project(c, "_validation_data", "_target_name"); });
GETTER(features_testing, "DataFrame", [](Call& c) { return project(c, "_testing_data", "_non_id_date_features"); });
GETTER(id_features_testing, "DataFrame", [](Call& c) { return project(c, "_testing_data", "_id_features"); });
GETTER(date_features_testing, "DataFrame", [](Call& c) { return project(c, "_testing_data", "_date_features"); });
GETTER(target_testing, "DataFrame", [](Call& c) { return project(c, "_testing_data", "_target_name"); });
GETTER(target, "DataFrame", [](Call& c) { return project(c, "_all_data", "_target_name"); });
GETTER(prediction, "DataFrame", [](Call& c) { return prediction_of(c, "_all_data"); });
GETTER(prediction_training, "DataFrame", [](Call& c) { return prediction_of(c, "_training_data"); });
GETTER(prediction_validation, "DataFrame", [](Call& c) { return prediction_of(c, "_validation_data"); });
GETTER(prediction_testing, "DataFrame", [](Call& c) { return prediction_of(c, "_testing_data"); });
GETTER(prediction_name, "Optional[str]", [](Call& c) { return get(c, "_prediction_name"); });
GETTER(prediction_categorical, "bool", prediction_categorical);
GETTER(has_predictions, "bool", [](Call& c) -> py::object { return py::bool_(!c[0].attr("_prediction_name").is_none()); });
GETTER(target_categorical, "bool", [](Call& c) { return c[0].attr("is_target_categorical")(); });
GETTER(target_name, "str", [](Call& c) { return get(c, "_target_name"); });

#undef GETTER

const Decl kCategoricalGet = {"categorical_features", "(self) -> Tuple[str, ...]",
                              "Return the names of the categorical features stored in the dataset\n"
                              "\n"
                              "        Returns:\n"
                              "            Tuple[str, ...]: names of the categorical features\n"
                              "        ",
                              [](Call& c) { return as_tuple(c, "_categorical_features"); }};
const Decl kCategoricalSet = {"categorical_features", "(self, value: Sequence[str])", nullptr,
                              [](Call& c) { return assign_roles(c, "_categorical_features", "_continuous_features"); }};
const Decl kContinuousGet = {"continuous_features", "(self) -> Tuple[str, ...]",
                             "Returns the names of the continuous features stored in the dataset\n"
                             "\n"
                             "        Returns:\n"
                             "            Tuple[str, ...]: names of the continuous features\n"
                             "        ",
                             [](Call& c) { return as_tuple(c, "_continuous_features"); }};
const Decl kContinuousSet = {"continuous_features", "(self, value: Sequence[str])", nullptr,
                             [](Call& c) { return assign_roles(c, "_continuous_features", "_categorical_features"); }};
const Decl kAllFeatureNames = {"all_feature_names", "(self) -> Tuple[str, ...]",
                               "Return the names of the features stored in the dataset\n"
                               "\n"
                               "        Returns:\n"
                               "            Tuple[str, ...]: names of the features, without the target and\n"
                               "            the prediction column\n"
                               "        ",
                               all_feature_names};
const Decl kFeatureNames = {"feature_names", "(self) -> Tuple[str, ...]",
                            "Return the names of the features stored in the dataset excluding the\n"
                            "        id and date features\n"
                            "\n"
                            "        Returns:\n"
                            "            Tuple[str, ...]: names of the features that are neither ids nor\n"
                            "            dates, without the target and the prediction column\n"
                            "        ",
                            feature_names};
const Decl kIdFeatureNames = {"id_feature_names", "(self) -> Tuple[str, ...]",
                              "Return the names of the features that store ids\n"
                              "\n"
                              "        Returns:\n"
                              "            Tuple[str, ...]: names of the id features\n"
                              "        ",
                              [](Call& c) { return as_tuple(c, "_id_features"); }};
const Decl kDateFeatureNames = {"date_feature_names", "(self) -> Tuple[str, ...]",
                                "Return the names of the features that store dates\n"
                                "\n"
                                "        Returns:\n"
                                "            Tuple[str, ...]: names of the date features\n"
                                "        ",
                                [](Call& c) { return as_tuple(c, "_date_features"); }};

#define FEATURE_DOC(first, over)                        \
  first "\n"                                            \
        "\n"                                            \
        "        Args:\n"                               \
        "            name (str): name of the feature\n" \
        "\n"                                            \
        "        Returns:\n"                            \
        "            DataFrame: the feature's column over " over "\n"                       \
        "        "

const char* const kFeatureSignature = "(self, name: str, mask: str = '') -> DataFrame";
const Decl kFeature = {"feature", kFeatureSignature,
                       FEATURE_DOC("Returns all data in the dataset for the specified feature.", "all data"), feature};
const Decl kFeatureTraining = {
    "feature_training", kFeatureSignature,
    FEATURE_DOC("Returns training data for the specified feature.", "the training data"),
    [](Call& c) { return column_of(c, "_training_data"); }};
const Decl kFeatureValidation = {
    "feature_validation", kFeatureSignature,
    FEATURE_DOC("Returns validation data for the specified feature.", "the validation data"),
    [](Call& c) { return column_of(c, "_validation_data"); }};
const Decl kFeatureTesting = {
    "feature_testing", kFeatureSignature,
    FEATURE_DOC("Returns testing data for the specified feature.", "the testing data"),
    [](Call& c) { return column_of(c, "_testing_data"); }};

#undef FEATURE_DOC

const Decl kIsTargetCategorical = {"is_target_categorical", "(self) -> bool", nullptr,
                                   [](Call& c) { return get(c, "_target_categorical"); }};
const Decl kIsNumerical = {"is_numerical", "(self, afeature: str) -> bool", nullptr, is_numerical};
const Decl kIsCategoricalFeature = {"is_categorical_feature", "(self, afeature: str) -> bool", nullptr,
                                    [](Call& c) { return has_role(c, "_categorical_features"); }};
const Decl kIsContinuousFeature = {"is_continuous_feature", "(self, afeature: str) -> bool", nullptr,
                                   [](Call& c) { return has_role(c, "_continuous_features"); }};
const Decl kIsTargetContinuous = {"is_target_continuous", "(self) -> bool", nullptr, is_target_continuous};
const Decl kIsIdFeature = {"is_id_feature", "(self, afeature: str) -> bool", nullptr,
                           [](Call& c) { return has_role(c, "_id_features"); }};
const Decl kIsDateFeature = {"is_date_feature", "(self, afeature: str) -> bool", nullptr,
                             [](Call& c) { return has_role(c, "_date_features"); }};
const Decl kGetRestrictedFeatures = {"get_restricted_features", "(self) -> Tuple[str, ...]", nullptr,
                                     get_restricted_features};
const Decl kToDataframe = {"to_dataframe", "(self) -> pd.DataFrame",
                           "Return this dataset as a Pandas Dataframe instance", to_dataframe};
const Decl kGetFeatureProfile = {"get_feature_profile",
                                  "(self, feature: str, feature_vals: DataFrame, atype: FeatureType)"
                                  " -> FeatureDataProfile",
                                  "Generate a feature profile for a single feature", get_feature_profile};
const Decl kGenerateDataProfile = {"generate_data_profile", "(self, group_by: Optional[str] = None) -> DataProfile",
                                   "Create a data profile record", generate_data_profile};
const Decl kHistogram = {"histogram", "(self, feature_name: str, bins: int = 15)", nullptr, histogram};
const Decl kGetSegmentData = {
    "get_segment_data",
    "(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = '') -> DataFrame", nullptr,
    get_segment_data};
const Decl kFilterCount = {"filter_count",
                           "(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> int",
                           nullptr, filter_count};


#define SEGMENT_PARAMETERS "name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ''"

const Decl kFeatureMin = {"feature_min", "(self, " SEGMENT_PARAMETERS ")", nullptr,
                          [](Call& c) { return extreme(c, "spark_min"); }};
const Decl kFeatureMax = {"feature_max", "(self, " SEGMENT_PARAMETERS ") -> Any", nullptr,
                          [](Call& c) { return extreme(c, "spark_max"); }};
const Decl kFeatureCombinedStd = {"feature_combined_std",
                                  "(self, other_dataset: 'AbstractDataset[DataFrame, DataFrame]', " SEGMENT_PARAMETERS
                                  ") -> float",
                                  nullptr, feature_combined_std};
const Decl kGetFeatureCategories = {"get_feature_categories", "(self, " SEGMENT_PARAMETERS ") -> Tuple[Any, ...]",
                                    nullptr, get_feature_categories};
const Decl kAllIdentical = {"all_identical", "(self, " SEGMENT_PARAMETERS ") -> bool", nullptr, all_identical};
const Decl kMedian = {"median", "(self, " SEGMENT_PARAMETERS ") -> Number", nullptr, median};
const Decl kMean = {"mean", "(self, " SEGMENT_PARAMETERS ") -> Number", nullptr, mean};
const Decl kQuantiles = {"quantiles",
                         "(self, name: str, quantile_vals: List[float], "
                         "dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = '') -> List[Number]",
                         nullptr, quantiles};

#undef SEGMENT_PARAMETERS

const Decl kCheckColumnOrderingViolations = {
    "check_column_ordering_violations",
    "(self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None) -> Iterable", nullptr,
    check_column_ordering_violations};
const Decl kCheckDuplicateRowViolations = {"check_duplicate_row_violations",
                                           "(self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, "
                                           "ids: Optional[Tuple[str, ...]] = None) -> Iterable",
                                           nullptr, check_duplicate_row_violations};
const Decl kCheckMissingIds = {"check_missing_ids",
                               "(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable",
                               nullptr, check_missing_ids};
const Decl kGetMetricCalculationParams = {"get_metric_calculation_params", "(self, condition: str = '') -> Tuple",
                                          nullptr, get_metric_calculation_params};

}  // namespace

void exec_base_spark_dataset(zrt::Tree& tree, py::module_& m) {
  m.attr("__doc__") = py::str("Define Abstract Dataset class");

  zrt::import_module(m, "math");
  zrt::import_module(m, "uuid");
  zrt::from_import(m, "functools", {"lru_cache"});
  zrt::from_import(m, "numbers", {"Number"});
  zrt::from_import(m, "typing", {"Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple"});
  zrt::import_module(m, "pandas", "pd");
  zrt::import_module(m, "pyspark.sql.functions", "F");
  zrt::from_import(m, "zolm.dataprofile", {"DataProfile", "FeatureDataProfile", "FeatureType"});
  zrt::from_import(m, "zolm.datasets", {"AbstractDataset", "DataBackend", "DatasetSegment"});
  zrt::from_import(m, "zolm.utils", {"ensure_mutual_exclusion"});
  zrt::from_import(m, "pyspark.sql", {"SparkSession"});
  zrt::from_import(m, "pyspark.sql.dataframe", {"DataFrame"});
  zrt::from_import(m, "pyspark.sql.functions", {"col", "format_string", "lit"});
  zrt::from_import(m, "pyspark.sql.functions", {"count as spark_count"});
  zrt::from_import(m, "pyspark.sql.functions", {"max as spark_max"});
  zrt::from_import(m, "pyspark.sql.functions", {"min as spark_min"});
  zrt::from_import(m, "pyspark.sql.functions", {"mean as spark_mean"});
  zrt::from_import(m, "pyspark.sql.functions", {"stddev as spark_std"});
  zrt::from_import(m, "pyspark.sql.types", {"ByteType", "DecimalType", "DoubleType", "FloatType", "IntegerType",
                                            "LongType", "ShortType", "StringType", "StructType"});
  zrt::from_import(m, tree.load("utils"), {"computeNumericHistogram"});

  zrt::ClassBuilder cls(m, "BaseSparkDatasetMixin", "\n    Spark Dataset Mixin\n    ");

  py::list numeric_types;
  for (const char* type : {"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType", "DecimalType"})
    numeric_types.append(m.attr(type)().attr("typeName")());
  cls.attr("spark_numeric_types", numeric_types);

  // A memo table of its own for each memoised member, made right before it.
  auto memo = [&m]() -> py::object { return m.attr("lru_cache")(py::arg("maxsize") = 128); };

  cls.method(kInit)
      .property(k_data_backend)
      .property(k_overall_checksum)
      .property(k_checksum)
      .property(k_history)
      .property(k_id)
      .property(k_name)
      .property(k_number_of_features)
      .property(k_number_of_id_features)
      .property(k_number_of_date_features);
  cls.property(k_number_of_samples, {memo()});
  cls.property(k_number_of_training_samples, {memo()});
  cls.property(k_number_of_validation_samples, {memo()});
  cls.property(k_number_of_testing_samples, {memo()});
  cls.property(k_all_features)
      .property(k_features)
      .property(k_id_features)
      .property(k_date_features)
      .property(k_features_training)
      .property(k_id_features_training)
      .property(k_date_features_training)
      .property(k_target_training)
      .property(k_features_validation)
      .property(k_id_features_validation)
      .property(k_date_features_validation)
      .property(k_target_validation)
      .property(k_features_testing)
      .property(k_id_features_testing)
      .property(k_date_features_testing)
      .property(k_target_testing)
      .property(k_target)
      .property(k_prediction)
      .property(k_prediction_training)
      .property(k_prediction_validation)
      .property(k_prediction_testing)
      .property(k_prediction_name)
      .property(k_prediction_categorical)
      .property(k_has_predictions)
      .property(kCategoricalGet)
      .setter(kCategoricalSet)
      .property(kContinuousGet)
      .setter(kContinuousSet)
      .property(kAllFeatureNames)
      .property(kFeatureNames)
      .property(kIdFeatureNames)
      .property(kDateFeatureNames)
      .property(k_target_categorical)
      .property(k_target_name)
      .method(kFeature)
      .method(kFeatureTraining)
      .method(kFeatureValidation)
      .method(kFeatureTesting)
      .method(kIsTargetCategorical)
      .method(kIsNumerical)
      .method(kIsCategoricalFeature)
      .method(kIsContinuousFeature)
      .method(kIsTargetContinuous)
      .method(kIsIdFeature)
      .method(kIsDateFeature)
      .method(kGetRestrictedFeatures)
      .method(kToDataframe)
      .method(kGetFeatureProfile)
      .method(kGenerateDataProfile)
      .method(kHistogram);
  cls.method(kGetSegmentData, {memo()});
  cls.method(kFilterCount, {memo()});
  cls.method(kFeatureMin)
      .method(kFeatureMax)
      .method(kFeatureCombinedStd)
      .method(kGetFeatureCategories)
      .method(kAllIdentical)
      .method(kMedian)
      .method(kMean)
      .method(kQuantiles)
      .method(kCheckColumnOrderingViolations)
      .method(kCheckDuplicateRowViolations)
      .method(kCheckMissingIds)
      .method(kGetMetricCalculationParams);

  m.attr("BaseSparkDatasetMixin") = cls.build_plain();
}

}  // namespace zspark
