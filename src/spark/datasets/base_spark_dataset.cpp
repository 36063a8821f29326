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
// | get_segment_data                                     | memo fn  | name: str,                 | DataFrame                   |
// |                                                      |          | dataset_segment: DatasetSegment = DatasetSegment.ALL,     |
// |                                                      |          | mask: str = ''             |                             |
// | filter_count                                         | memo fn  | condition: str,            | int                         |
// |                                                      |          | dataset_segment: DatasetSegment = DatasetSegment.ALL      |
#include "../modules.hpp"
#include "../../runtime/pyops.hpp"

#include <string>

namespace zspark {

namespace {

using zrt::contains;
using zrt::new_list;
using zrt::new_set;
using zrt::text;
using zrt::truthy;

py::object length(py::handle value) { return py::int_(py::len(value)); }

// A column name as a literal reference (dots, blanks and backquotes mean
// nothing to Spark in it); anything else, a Column object say, unchanged.
py::object ref(py::handle name) {
  if (PyUnicode_Check(name.ptr())) return column(name);
  return py::reinterpret_borrow<py::object>(name);
}

// select(names...) with every name taken literally.
py::object select(py::handle frame, py::handle names) {
  py::list refs;
  for (py::handle name : names) refs.append(ref(name));
  return frame.attr("select")(refs);
}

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
    if (!contains(splits[i].attr("columns"), name)) zrt::raise(PyExc_ValueError, text(name) + kWhere[i]);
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

  py::object spark = zrt::global(c, "SparkSession").attr("getActiveSession")();
  if (spark.is_none()) zrt::raise(PyExc_ValueError, "Unable to create spark session.");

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
        zrt::raise(PyExc_ValueError, role.before + text(name) + "\" not present in features.");

  py::list both = new_list(new_set(categorical).attr("intersection")(continuous));
  if (py::len(both) > 0)
    zrt::raise(PyExc_ValueError, "Features " + text(both) + " are bothcategorical and continuous.");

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
    zrt::raise(PyExc_ValueError, "Category of features " + text(unspecified) + " not specified.");

  py::object training_columns = training.attr("columns");
  long long n = static_cast<long long>(py::len(training_columns));
  long long n_names = static_cast<long long>(py::len(stored_names));
  if (n_names + 1 != n)
    zrt::raise(PyExc_ValueError, "Expecting " + std::to_string(n - 1) + " feature names but you provided " +
                                     std::to_string(n_names) + ".");
  py::object validation_columns = validation.attr("columns");
  if (training_columns.not_equal(validation_columns))
    zrt::raise(PyExc_ValueError, "Expecting " + std::to_string(n) + " features in validationdata but you provided " +
                                     std::to_string(py::len(validation_columns)) + ".");
  py::object testing_columns = testing.attr("columns");
  if (training_columns.not_equal(testing_columns))
    zrt::raise(PyExc_ValueError, "Expecting " + std::to_string(n) + " features in testdata but you provided " +
                                     std::to_string(py::len(testing_columns)) + ".");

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
  return select(c[0].attr(frame), names);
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
  return select(c[0].attr("_all_data"), c[0].attr("all_feature_names"));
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
    zrt::raise(PyExc_ValueError, "Feature(s) " + text(given.attr("difference")(known)) + " not in dataset features.");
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

bool empty_mask(const py::object& mask) { return mask.equal(py::str("")); }

py::object column_of(Call& c, const char* frame) {
  py::object df = c[0].attr(frame);
  const py::object &name = c[1], &mask = c[2];
  if (empty_mask(mask)) return df.attr("select")(ref(name));
  return df.attr("filter")(mask).attr("select")(ref(name));
}

py::object feature(Call& c) {
  const py::object &name = c[1], &mask = c[2];
  if (empty_mask(mask)) return c[0].attr("_all_data").attr("select")(ref(name));
  try {
    return c[0].attr("_all_data").attr("filter")(mask).attr("select")(ref(name));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    zrt::raise_while_handling(
        e, PyExc_ValueError, "Problem with mask \"" + text(mask) + "\" for feature \"" + text(name) + "\"");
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
// Segment data and filtered counts
// ---------------------------------------------------------------------------

// One segment of a dataset: its frame attribute and the core's accessors of
// a column and of the target over it.
struct Segment {
  const char* frame;
  const char* feature;
  const char* target;
};

// TRAINING, VALIDATION and TESTING by equality, in that order; any other
// value is all data.
const Segment& segment_of(const Call& c, const py::object& dataset_segment) {
  static const Segment kSplits[] = {{"_training_data", "feature_training", "target_training"},
                                    {"_validation_data", "feature_validation", "target_validation"},
                                    {"_testing_data", "feature_testing", "target_testing"}};
  static const Segment kAll = {"_all_data", "feature", "target"};
  static const char* const kMembers[] = {"TRAINING", "VALIDATION", "TESTING"};
  py::object segments = zrt::global(c, "DatasetSegment");
  for (int i = 0; i < 3; ++i)
    if (dataset_segment.equal(segments.attr(kMembers[i]))) return kSplits[i];
  return kAll;
}

py::object get_segment_data(Call& c) {
  py::handle self = c[0];
  const py::object &name = c[1], &mask = c[3];
  const Segment& segment = segment_of(c, c[2]);
  py::object target_name = self.attr("target_name");
  if (!name.equal(target_name)) return self.attr(segment.feature)(name, mask);
  if (empty_mask(mask)) return self.attr(segment.target);
  return self.attr(segment.frame).attr("filter")(mask).attr("select")(column(target_name));
}

py::object filter_count(Call& c) {
  const py::object& condition = c[1];
  py::object frame = c[0].attr(segment_of(c, c[2]).frame);
  if (!empty_mask(condition)) frame = frame.attr("filter")(py::arg("condition") = condition);
  return frame.attr("count")();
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
const Decl kGetSegmentData = {
    "get_segment_data",
    "(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = '') -> DataFrame", nullptr,
    get_segment_data};
const Decl kFilterCount = {"filter_count",
                           "(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> int",
                           nullptr, filter_count};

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
      .method(kToDataframe);
  cls.method(kGetSegmentData, {memo()});
  cls.method(kFilterCount, {memo()});

  m.attr("BaseSparkDatasetMixin") = cls.build_plain();
}

}  // namespace zspark
