// spark.datasets.builders.simple_dataset_builder: DatasetError and
// SimpleSparkDatasetBuilder, the fluent builder of SimpleSparkDataset, with
// its constructors from one frame or three split frames and the
// configuration-driven entry points that report a new dataset to the host.
//
// Module surface, in binding order:
//   OrderedDict                    from collections
//   List, Optional, Tuple, TypeVar from typing
//   SparkDataFrame                 from pyspark.sql (DataFrame)
//   SparkSession                   from pyspark.sql
//   spark_to_timestamp             pyspark.sql.functions to_timestamp
//   use_config_for_missing_args, use_config_section_for_missing_args
//                                  from zolm.config
//   Events, handle_event           from zolm.db.events
//   SimpleDataset                  from zolm.datasets
//   ensure_mutual_exclusion        from zolm.utils
//   spark_guess_cont_cat_col       ...utils guess_cont_cat_col
//   SimpleSparkDataset             from .. (the package spark.datasets)
//   SimpleSparkDatasetBuilderType  TypeVar(..., bound="SimpleSparkDatasetBuilder")
//   DatasetError                   class (Exception), "Base class for dataset errors"
//   SimpleSparkDatasetBuilder      class, "A builder for the SimpleDataset class"
//
// SimpleSparkDatasetBuilder members, in namespace order. `Builder` is the
// return annotation 'SimpleSparkDatasetBuilder' (text); * marks a docstring.
//
// | member                       | kind          | parameters after self / cls                                  | result        |
// |------------------------------|---------------|--------------------------------------------------------------|---------------|
// | __init__                     | method        |                                                              |               |
// | reset*                       | method        |                                                              | Builder       |
// | add_name*                    | method        | dataset_name: str                                            | Builder       |
// | add_target_name*             | method        | target_name: str                                             | Builder       |
// | add_prediction_name*         | method        | prediction_name: str                                         | Builder       |
// | add_feature_names*           | method        | feature_names: List[str]                                     | Builder       |
// | add_feature_training_data*   | method        | training_data: SparkDataFrame                                | Builder       |
// | add_feature_validation_data* | method        | validation_data: SparkDataFrame                              | Builder       |
// | add_feature_test_data*       | method        | test_data: SparkDataFrame                                    |               |
// | add_feature_data*            | method        | feature_data: SparkDataFrame                                 | Builder       |
// | add_train_test_valid_splits* | method        | train_valid_test_splits: Tuple[float, float, float]          | Builder       |
// |                              |               |   = (0.6, 0.2, 0.2), random_seed=2                           |               |
// | add_continuous_features      | method        | continuous_features: List[str]                               | Builder       |
// | add_categorical_features     | method        | categorical_features: List[str]                              | Builder       |
// | add_id_features              | method        | id_features: List[str]                                       | Builder       |
// | add_date_features            | method        | date_features: List[str]                                     | Builder       |
// | set_categorical_target       | method        |                                                              | Builder       |
// | set_continuous_target        | method        |                                                              | Builder       |
// | build*                       | method        |                                                              | SimpleDataset |
// | from_spark_dataframe         | classmethod   | spark_df: SparkDataFrame,                                    | Builder       |
// |                              |               | splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),        |               |
// |                              |               | target_feature, prediction_feature: Optional[str] = None,    |               |
// |                              |               | cat_features, cont_features, id_features, date_features:     |               |
// |                              |               |   Optional[List[str]] = None,                                |               |
// |                              |               | dataset_name: Optional[str] = None, convert_date_cols=False, |               |
// |                              |               | datetime_format: str = '', random_seed: int = 2              |               |
// | from_split_spark_dataframes  | classmethod   | training, validation, testing:                               | Builder       |
// |                              |               |   Optional[SparkDataFrame] = None,                           |               |
// |                              |               | target_feature, prediction_feature: Optional[str] = None,    |               |
// |                              |               | cat_features, cont_features, id_features, date_features:     |               |
// |                              |               |   Optional[List[str]] = None, convert_date_cols=False,       |               |
// |                              |               | datetime_format: str = '', dataset_name: Optional[str]=None  |               |
// | convert_date_columns         | staticmethod  | df, date_features: List[str], convert_date_cols: bool =      |               |
// |                              |               |   False, datetime_format: str = ''                           |               |
// | dataset                      | classmethod   | features: SparkDataFrame,                                    | SimpleDataset |
// |                              | over          | target: Optional[SparkDataFrame] = None,                     |               |
// |                              | use_config_   | label, prediction: Optional[str] = None,                     |               |
// |                              | for_missing_  | cat_col, cont_col, id_col, date_col:                         |               |
// |                              | args          |   Optional[List[str]] = None,                                |               |
// |                              |               | train_valid_test_splits: Tuple[float, float, float] =        |               |
// |                              |               |   (0.8, 0.2, 0.0), random_seed: int = 2,                     |               |
// |                              |               | convert_date_cols: bool = False, datetime_format: str = '',  |               |
// |                              |               | name: Optional[str] = None, register_creation: bool = True   |               |
// | datasets                     | classmethod   | training_features, training_target, validation_features,     | SimpleDataset |
// |                              | over use_     |   validation_target, testing_features, testing_target:       |               |
// |                              | config_       |   Optional[SparkDataFrame] = None,                           |               |
// |                              | section_for_  | label, prediction: Optional[str] = None,                     |               |
// |                              | missing_args( | cat_col, cont_col, id_col, date_col:                         |               |
// |                              | section_name= |   Optional[List[str]] = None,                                |               |
// |                              | 'dataset')    | convert_date_cols=False, datetime_format='',                 |               |
// |                              |               | name: Optional[str] = None, register_creation: bool = True   |               |
#include "../../modules.hpp"
#include "../../../runtime/pyops.hpp"

#include <array>
#include <string>

namespace zspark {

using zrt::contains;
using zrt::new_list;
using zrt::new_set;
using zrt::message;
using zrt::truthy;

// Shared text of the DatasetError raised in three cases: when build finds no split with rows, when
// refuse_empty sees a frame without rows, and when from_split_spark_dataframes gets no frame at
// all.
const char* const kNoData = "No training, test or validation data provided.";

// ---------------------------------------------------------------------------
// Steps both builders share (declared in modules.hpp)
// ---------------------------------------------------------------------------

py::object store(const Call& call, const char* field) {
  // Every plain setter runs through here: call[0] is self and call[1] the single argument, stored
  // under `field`, which need not match the parameter name (add_name stores into `name`). Self is
  // returned so that calls can chain, e.g. cls().add_name("x").add_target_name("y").
  call[0].attr(field) = call[1];
  return call[0];
}

// DatasetError is looked up by name in the calling module's globals when the error is raised, so
// the class bound there at that moment is the one raised.
void raise_dataset_error(const Call& call, py::handle message) {
  zrt::raise(zrt::global(call, "DatasetError").ptr(), message);
}

// Convenience overload that wraps C text into a Python message before raising.
void raise_dataset_error(const Call& call, const char* text) { raise_dataset_error(call, message(text)); }

// A None prediction is never refused. Otherwise Python equality decides, e.g. prediction "y" with
// target "y" raises, while prediction "y" with target None passes.
void refuse_prediction_as_target(const Call& call, const py::object& prediction, const py::object& target) {
  if (!prediction.is_none() && prediction.equal(target))
    raise_dataset_error(call, "The prediction column cannot be the same as the target/label column");
}

// Chooses the target column and returns it as a Python object.
py::object target_column(const Call& call, const py::object& columns, const py::object& target_feature,
                         bool use_last) {
  // With `use_last` the last column is taken as the target, whatever target_feature holds, e.g.
  // columns ["a", "b", "y"] give "y".
  if (use_last) return columns[py::int_(-1)];
  // The membership test uses Python `in` over the column list. An absent name raises DatasetError
  // naming it, and a present name is returned unchanged.
  if (!contains(columns, target_feature))
    raise_dataset_error(call, message("Target feature ", target_feature, " not present in dataframe."));
  return target_feature;
}

namespace {

// `training, validation, test = parts`, with the interpreter's messages for
// a wrong number of frames.
std::array<py::object, 3> unpack_three(const py::object& parts) {
  // Slots stay null until filled. A short or long input raises before `out` is returned, so
  // callers never see a null slot.
  std::array<py::object, 3> out;
  size_t got = 0;
  for (py::handle part : parts) {
    // The fourth item raises at once. Later items are not read.
    if (got == 3) zrt::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    out[got++] = py::reinterpret_borrow<py::object>(part);
  }
  // E.g. randomSplit with only two weights yields two frames, and the error reads "got 2".
  if (got < 3)
    zrt::raise(PyExc_ValueError, message("not enough values to unpack (expected 3, got ", std::to_string(got), ")"));
  return out;
}

}  // namespace

// Shared by both builders. `dataset_class` is the global name of the dataset class to construct.
// `bias` adds the two protected-feature arguments that only the bias builder carries.
py::object build_dataset(const Call& call, py::handle builder, const char* dataset_class, bool bias) {
  static const char* const kSplitFields[3] = {"training_data", "validation_data", "test_data"};
  // The length is taken first, also when there is no frame to split.
  py::object splits = builder.attr("splits");
  // splits is an empty tuple after reset and becomes non-empty only through
  // add_train_test_valid_splits, which is also the only shown setter of random_seed. A random
  // split therefore needs both that call and feature data.
  if (py::len(splits) > 0 && !builder.attr("feature_data").is_none()) {
    // Spark takes the weights as doubles only (py4j hands an int over as an
    // Integer): whole, Fraction or Decimal proportions go in as floats.
    py::object weights = zrt::floats(splits);
    // randomSplit returns one frame per weight. Only three weights give the three frames that
    // unpack_three accepts.
    py::object parts = builder.attr("feature_data").attr("randomSplit")(weights, builder.attr("random_seed"));
    std::array<py::object, 3> three = unpack_three(parts);
    // The split results replace any training, validation or test frames set earlier through their
    // own setters.
    for (int i = 0; i < 3; ++i) builder.attr(kSplitFields[i]) = three[i];
  }

  // Counted in order; the first split with rows ends the check.
  bool any_rows = false;
  // Each count() runs a Spark job. Splits that are None are skipped without counting.
  for (const char* field : kSplitFields) {
    py::object split = builder.attr(field);
    if (split.is_none()) continue;
    if (!split.attr("count")().equal(py::int_(0))) {
      any_rows = true;
      break;
    }
  }
  // Also raised when every split is None, e.g. a builder with neither feature data nor split
  // frames.
  if (!any_rows) raise_dataset_error(call, kNoData);

  // The builder field test_data is handed over under the keyword testing_data. Every other keyword
  // keeps its field's name.
  py::dict kwargs;
  kwargs["training_data"] = builder.attr("training_data");
  kwargs["validation_data"] = builder.attr("validation_data");
  kwargs["testing_data"] = builder.attr("test_data");
  for (const char* field : {"feature_names", "categorical_features", "continuous_features", "id_features",
                            "date_features", "target_name", "prediction_name", "target_categorical"})
    kwargs[field] = builder.attr(field);
  if (bias) {
    kwargs["protected_name"] = builder.attr("protected_name");
    kwargs["retain_protected_feature"] = builder.attr("retain_protected_feature");
  }
  kwargs["name"] = builder.attr("name");
  // The dataset class is looked up by name in the module globals at build time and called with
  // keywords only.
  return zrt::global(call, dataset_class)(**kwargs);
}

// The dataset is built before any report. With a falsy register_creation it is returned without a
// DATASET_CREATED event.
py::object build_and_report(const Call& call, const py::object& builder, const py::object& register_creation) {
  py::object dataset = builder.attr("build")();
  if (truthy(register_creation))
    zrt::global(call, "handle_event")(zrt::global(call, "Events").attr("DATASET_CREATED"), dataset);
  return dataset;
}

namespace {

// ---------------------------------------------------------------------------
// State and the plain setters
// ---------------------------------------------------------------------------

py::object init(Call& c) {
  // reset is looked up as an attribute, so a subclass override of reset also runs on construction.
  c[0].attr("reset")();
  return py::none();
}

// Reset stores new list objects, so no two builders share a role list. The role setters refill
// these lists in place, so a shared list would spread changes between builders.
py::object reset(Call& c) {
  py::handle self = c[0];
  self.attr("feature_data") = py::none();
  self.attr("name") = py::str("");
  self.attr("training_data") = py::none();
  self.attr("validation_data") = py::none();
  self.attr("test_data") = py::none();
  self.attr("feature_names") = py::list();
  self.attr("categorical_features") = py::list();
  self.attr("continuous_features") = py::list();
  self.attr("date_features") = py::list();
  self.attr("id_features") = py::list();
  self.attr("target_name") = py::str("");
  self.attr("prediction_name") = py::none();
  // The target counts as categorical until set_continuous_target is called. random_seed is not
  // touched here and survives a reset.
  self.attr("target_categorical") = py::bool_(true);
  // The empty tuple is what keeps build from splitting feature_data.
  self.attr("splits") = py::tuple();
  return py::reinterpret_borrow<py::object>(self);
}

// Backs both target-kind methods and returns self for chaining.
py::object set_target_kind(Call& c, bool categorical) {
  c[0].attr("target_categorical") = py::bool_(categorical);
  return c[0];
}

// ---------------------------------------------------------------------------
// Split proportions and feature roles
// ---------------------------------------------------------------------------

py::object add_train_test_valid_splits(Call& c) {
  py::handle self = c[0];
  const py::object &proportions = c[1], &seed = c[2];
  // Summed left to right from the integer 0, as sum() does.
  py::object total = py::int_(0);
  // The shares may be of any numeric type that supports `+`. A tuple of ints sums to an int.
  for (py::handle share : proportions) total = total + py::reinterpret_borrow<py::object>(share);
  py::object stored = proportions;
  // Shares are normalised unless their sum equals 1.0. E.g. (3, 1, 1) sums to 5 and is stored as
  // (0.6, 0.2, 0.2). A sum of zero raises ZeroDivisionError from the division.
  if (total.not_equal(py::float_(1.0))) {
    py::list shares;
    for (py::handle share : proportions)
      shares.append(zrt::checked(PyNumber_TrueDivide(share.ptr(), total.ptr())));
    // Only the normalised form becomes a tuple. Shares that already sum to 1.0 are stored as the
    // very object passed in.
    stored = py::tuple(shares);
  }
  self.attr("splits") = stored;
  self.attr("random_seed") = seed;
  return py::reinterpret_borrow<py::object>(self);
}

// Tells assign_role which list a setter fills, which lists must stay disjoint from it, and which
// list is recomputed afterwards.
struct Role {
  const char* list;                 // the role's own list
  const char* others[3];            // the other role lists, in the order handed to the host
  const char* complement;           // the list that becomes the remaining names, or nullptr
  bool distinct;                    // refilled through a set
};

// Continuous names go through a set, so duplicates drop out and set order replaces the given
// order. The categorical list is then recomputed as the rest.
const Role kContinuous = {"continuous_features", {"categorical_features", "id_features", "date_features"},
                          "categorical_features", true};
// Categorical names keep their given order and duplicates. The continuous list is then recomputed
// as the rest.
const Role kCategorical = {"categorical_features", {"continuous_features", "id_features", "date_features"},
                           "continuous_features", false};
// Id and date setters only fill their own list and recompute nothing.
const Role kId = {"id_features", {"continuous_features", "categorical_features", "date_features"}, nullptr, false};
const Role kDate = {"date_features", {"continuous_features", "categorical_features", "id_features"}, nullptr, false};

// Empties `list` in place and fills it with `items`.
void refill(const py::object& list, const py::object& items) {
  // clear and extend keep the same list object, so any holder of a reference to this list sees the
  // new contents.
  list.attr("clear")();
  list.attr("extend")(items);
}

// The shared body of the four role setters. It requires add_feature_names to have run first,
// because every name must already be a feature name.
py::object assign_role(Call& c, const Role& role) {
  py::handle self = c[0];
  const py::object& given = c[1];
  // The subset test works on sets, so an empty argument always passes. Duplicates in the argument
  // do not fail the test.
  py::object names = new_set(given);
  py::object feature_names = self.attr("feature_names");
  // E.g. feature_names ["a", "b"] with given ["a", "c"] raises a DatasetError whose message names
  // {'c'}.
  if (!truthy(names.attr("issubset")(new_set(feature_names))))
    raise_dataset_error(c, message("The features ", names.attr("difference")(feature_names), " are not in the set"));

  // The argument is read before the list is emptied: it may be that list.
  py::object items = role.distinct ? names : py::object(new_list(given));
  py::object own = self.attr(role.list);
  refill(own, items);
  py::list others;
  for (const char* other : role.others) others.append(self.attr(other));
  // The role's own list and the other three lists are passed as they stand after the refill, in
  // the order that Role records.
  zrt::global(c, "ensure_mutual_exclusion")(own, others);

  // E.g. feature_names [a, b, c, d] with id_features [d] and add_continuous_features([a]) leaves
  // {b, c} as the categorical list. The recomputed list is not passed to ensure_mutual_exclusion
  // here.
  if (role.complement) {
    py::object remaining =
        new_set(feature_names).attr("difference")(own, self.attr("id_features"), self.attr("date_features"));
    refill(self.attr(role.complement), remaining);
  }
  return py::reinterpret_borrow<py::object>(self);
}

// ---------------------------------------------------------------------------
// Build
// ---------------------------------------------------------------------------

py::object build(Call& c) { return build_dataset(c, c[0], "SimpleSparkDataset", false); }

// ---------------------------------------------------------------------------
// Construction from DataFrames
// ---------------------------------------------------------------------------

// `frame` without rows cannot be guessed (the guess divides by the row
// count) and cannot be built.
void refuse_empty(const Call& c, const py::object& frame) {
  // isEmpty runs a Spark action on the frame.
  if (truthy(frame.attr("isEmpty")())) raise_dataset_error(c, kNoData);
}

// Result of categorical_roles. target_categorical starts false and is always set before return.
struct Roles {
  py::list categorical;
  bool target_categorical = false;
};

// The target's kind and the categorical list, from the given lists or from
// guesses over `frame`. `drop_prediction` (None: nothing) leaves a guessed or
// derived list.
Roles categorical_roles(const Call& c, const py::object& frame, const py::object& target,
                        const py::object& cat_features, const py::object& cont_features,
                        const py::object& id_features, const py::object& date_features,
                        const py::object& drop_prediction) {
  // Element 0 of the guess result is read as the list of categorical columns.
  py::object guess = zrt::global(c, "spark_guess_cont_cat_col");
  // Removes only the first occurrence, and only when present.
  auto drop = [](py::list& list, const py::object& name) {
    if (contains(list, name)) list.attr("remove")(name);
  };

  Roles roles;
  bool target_known = false;
  // Given categorical names win, and cont_features is then ignored. A target listed among them is
  // taken out and marks the target categorical. The prediction column is left in.
  if (!cat_features.is_none()) {
    roles.categorical = new_list(cat_features);
    if (contains(roles.categorical, target)) {
      roles.categorical.attr("remove")(target);
      roles.target_categorical = true;
      target_known = true;
    }
  } else if (cont_features.is_none()) {
    roles.categorical = new_list(guess(frame)[py::int_(0)]);
    // The guess over every column judged the target as a guess over the
    // target alone would: the same column and the same row count.
    roles.target_categorical = contains(roles.categorical, target);
    target_known = true;
    drop(roles.categorical, target);
    if (!drop_prediction.is_none()) drop(roles.categorical, drop_prediction);
  } else {
    roles.categorical = new_list(new_set(frame.attr("columns")).attr("difference")(cont_features));
    drop(roles.categorical, target);
    if (!drop_prediction.is_none()) drop(roles.categorical, drop_prediction);
  }
  // When the given categorical list did not name the target, the target alone is guessed. Any
  // categorical result makes it categorical.
  if (!target_known) {
    py::object guessed = guess(frame.attr("select")(column(target)))[py::int_(0)];
    roles.target_categorical = py::len(guessed) > 0;
  }

  py::object sorted = zrt::builtin("sorted");
  // Id and date names are removed and the result is sorted. E.g. [c, a, d] with id_features [d]
  // becomes [a, c]. When neither list is given, the order from the branch above stands.
  for (const py::object* excluded : {&id_features, &date_features})
    if (!excluded->is_none())
      roles.categorical = sorted(new_set(roles.categorical).attr("difference")(*excluded));
  return roles;
}

// The frame's column names less the first occurrence of the target.
py::list feature_names_of(const py::object& frame, const py::object& target) {
  // The target must be present, or remove raises ValueError. target_column has already ensured
  // this. A prediction column stays among the names.
  py::list names = new_list(frame.attr("columns"));
  names.attr("remove")(target);
  return names;
}

// A new empty list is made per call, so the role setters never share it.
py::object or_empty_list(const py::object& names) { return names.is_none() ? py::object(py::list()) : names; }

// cls.convert_date_columns(frame, date_features=..., ...) when asked to.
py::object converted(const py::object& cls, const py::object& frame, const py::object& date_features,
                     const py::object& convert_date_cols, const py::object& datetime_format) {
  // Mirrors the test in convert_date_columns, so nothing is called when no conversion would
  // happen.
  if (date_features.is_none() || !truthy(convert_date_cols)) return frame;
  return cls.attr("convert_date_columns")(frame, py::arg("date_features") = date_features,
                                          py::arg("convert_date_cols") = convert_date_cols,
                                          py::arg("datetime_format") = datetime_format);
}

// The steps after the role setters: the target's kind and the name.
py::object finish(py::object builder, bool target_categorical, const py::object& dataset_name) {
  // A new builder already holds a categorical target, so only the continuous case needs a call.
  // Without a name, the name stays the empty string.
  if (!target_categorical) builder = builder.attr("set_continuous_target")();
  if (!dataset_name.is_none()) builder = builder.attr("add_name")(dataset_name);
  return builder;
}

// Argument slots: c[0] cls, c[1] frame, c[2] splits, c[3] target, c[4] prediction, c[5] to c[8]
// categorical, continuous, id and date lists, c[9] name, c[10] convert flag, c[11] format, c[12]
// seed.
py::object from_spark_dataframe(Call& c) {
  const py::object &cls = c[0], &splits = c[2], &target_feature = c[3], &prediction_feature = c[4];
  const py::object &cat_features = c[5], &cont_features = c[6], &id_features = c[7], &date_features = c[8];
  const py::object &dataset_name = c[9], &convert_date_cols = c[10], &datetime_format = c[11], &random_seed = c[12];
  py::object spark_df = c[1];

  // A missing or empty-text target selects the last column.
  py::object target = target_column(c, spark_df.attr("columns"), target_feature,
                                    target_feature.is_none() || zrt::is_empty_text(target_feature));
  // Both refusals come before any guessing. The prediction check runs before isEmpty, which starts
  // a Spark job.
  refuse_prediction_as_target(c, prediction_feature, target);
  refuse_empty(c, spark_df);

  // Roles and feature names come from the frame before date conversion. The prediction column is
  // not dropped from a guessed list here.
  Roles roles = categorical_roles(c, spark_df, target, cat_features, cont_features, id_features, date_features,
                                  py::none());
  py::list feature_names = feature_names_of(spark_df, target);
  // The converted frame replaces spark_df and is the frame handed to the builder.
  spark_df = converted(cls, spark_df, date_features, convert_date_cols, datetime_format);

  // Feature names come first so the role setters can check against them. Id and date lists come
  // before the categorical setter because its remainder subtracts them. Seed and splits are stored
  // for the random split in build.
  py::object builder = cls()
                           .attr("add_feature_names")(feature_names)
                           .attr("add_target_name")(target)
                           .attr("add_feature_data")(spark_df)
                           .attr("add_train_test_valid_splits")(splits, random_seed)
                           .attr("add_id_features")(or_empty_list(id_features))
                           .attr("add_date_features")(or_empty_list(date_features))
                           .attr("add_categorical_features")(roles.categorical);
  // Without a prediction name, the prediction stays None from reset.
  if (!prediction_feature.is_none()) builder = builder.attr("add_prediction_name")(prediction_feature);
  return finish(builder, roles.target_categorical, dataset_name);
}

// Argument slots: c[1] to c[3] the three frames, c[4] target, c[5] prediction, c[6] to c[9] role
// lists, c[10] convert flag, c[11] format, c[12] name.
py::object from_split_spark_dataframes(Call& c) {
  const py::object &cls = c[0], &target_feature = c[4], &prediction_feature = c[5];
  const py::object &cat_features = c[6], &cont_features = c[7], &id_features = c[8], &date_features = c[9];
  const py::object &convert_date_cols = c[10], &datetime_format = c[11], &dataset_name = c[12];
  py::object frames[3] = {c[1], c[2], c[3]};

  static const char* const kDuplicates[3] = {"Duplicate columns in training dataframe.",
                                             "Duplicate columns in validation dataframe.",
                                             "Duplicate columns in testing dataframe."};
  static const char* const kDisagree[3] = {nullptr, "Validation dataframe contains columns not in training dataframe",
                                           "Testing dataframe contains columns not in training dataframe"};
  // Each given frame after the first must hold the first one's columns in
  // the same order: the frames are united by position.
  py::object first_given;
  py::object reference;
  // E.g. a frame with columns [a, b, a] yields two keys for three names and raises the duplicate
  // error for its slot.
  for (int i = 0; i < 3; ++i) {
    if (frames[i].is_none()) continue;
    py::list names = new_list(frames[i].attr("columns"));
    py::object distinct = zrt::global(c, "OrderedDict").attr("fromkeys")(names);
    if (py::len(distinct) != py::len(names)) raise_dataset_error(c, kDuplicates[i]);
    // The first non-None frame becomes the reference, so slot 0 never reaches its null entry in
    // kDisagree. With no training frame, validation [a, b] and testing [b, a] still raise the
    // testing message.
    if (!first_given) {
      first_given = frames[i];
      reference = names;
    } else if (names.not_equal(reference)) {
      raise_dataset_error(c, kDisagree[i]);
    }
  }
  // All three frames were None.
  if (!first_given) raise_dataset_error(c, kNoData);

  // Missing frames become frames without rows of the first given schema.
  py::object schema = first_given.attr("schema"), session;
  for (py::object& frame : frames) {
    if (!frame.is_none()) continue;
    if (!session) session = active_session(c);
    frame = session.attr("createDataFrame")(py::list(), py::arg("schema") = schema);
  }
  py::object& training = frames[0];
  // union matches columns by position, which is why the order check above is needed.
  py::object all_data = training.attr("union")(frames[1]).attr("union")(frames[2]);

  // Only None selects the last column here. An empty string is looked up as a column name and
  // raises unless such a column exists.
  py::object target = target_column(c, training.attr("columns"), target_feature, target_feature.is_none());
  refuse_prediction_as_target(c, prediction_feature, target);
  // The union has rows as soon as any one frame has rows.
  refuse_empty(c, all_data);

  // Roles are guessed over the union of all frames. A guessed or derived categorical list also
  // loses the prediction column.
  Roles roles = categorical_roles(c, all_data, target, cat_features, cont_features, id_features, date_features,
                                  prediction_feature);
  py::list feature_names = feature_names_of(all_data, target);
  for (int i : {0, 2, 1}) frames[i] = converted(cls, frames[i], date_features, convert_date_cols, datetime_format);

  // The prediction name is stored even when None. No feature data is set and splits stay empty, so
  // build uses these three frames as they are.
  py::object builder = cls()
                           .attr("add_feature_names")(feature_names)
                           .attr("add_target_name")(target)
                           .attr("add_prediction_name")(prediction_feature)
                           .attr("add_feature_training_data")(frames[0])
                           .attr("add_feature_validation_data")(frames[1])
                           .attr("add_feature_test_data")(frames[2])
                           .attr("add_id_features")(or_empty_list(id_features))
                           .attr("add_date_features")(or_empty_list(date_features))
                           .attr("add_categorical_features")(roles.categorical);
  return finish(builder, roles.target_categorical, dataset_name);
}

// Static method, so c[0] is the frame itself. Columns are visited in frame order, and names in
// date_features that the frame lacks are ignored.
py::object convert_date_columns(Call& c) {
  const py::object &df = c[0], &date_features = c[1], &convert_date_cols = c[2], &datetime_format = c[3];
  py::object result = df;
  if (date_features.is_none() || !truthy(convert_date_cols)) return result;
  py::object to_timestamp = zrt::global(c, "spark_to_timestamp");
  // An empty format calls to_timestamp with the column alone.
  bool with_format = !zrt::is_empty_text(datetime_format);
  for (py::handle name : df.attr("columns")) {
    if (!contains(date_features, name)) continue;
    py::object stamp = with_format ? to_timestamp(column(name), datetime_format) : to_timestamp(column(name));
    // withColumn under the same name replaces the column in place and returns a new frame, which
    // the loop carries forward.
    result = result.attr("withColumn")(name, stamp);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Configuration-driven entry points
// ---------------------------------------------------------------------------

py::object dataset(Call& c) {
  // Argument slots: c[1] features, c[2] target frame, c[3] label, c[4] prediction, c[5] to c[8]
  // role lists, c[9] splits, c[10] seed, c[11] convert flag, c[12] format, c[13] name, c[14]
  // register_creation.
  const py::object &target = c[2], &label = c[3], &prediction = c[4];
  // Checked against the label as given. from_spark_dataframe checks again against the resolved
  // target.
  refuse_prediction_as_target(c, prediction, label);
  // A separate target frame is rejected: the label must be a column of the features frame.
  if (!target.is_none())
    zrt::raise(PyExc_ValueError, "For a spark dataset the target should be in the same dataframe as the features");
  // The builder class is looked up by module name, not taken from cls. The default splits of this
  // entry point, (0.8, 0.2, 0.0), differ from from_spark_dataframe's (0.6, 0.2, 0.2).
  py::object builder = zrt::global(c, "SimpleSparkDatasetBuilder")
                           .attr("from_spark_dataframe")(
                               py::arg("spark_df") = c[1], py::arg("target_feature") = label,
                               py::arg("prediction_feature") = prediction, py::arg("cat_features") = c[5],
                               py::arg("cont_features") = c[6], py::arg("id_features") = c[7],
                               py::arg("date_features") = c[8], py::arg("splits") = c[9],
                               py::arg("random_seed") = c[10], py::arg("convert_date_cols") = c[11],
                               py::arg("datetime_format") = c[12], py::arg("dataset_name") = c[13]);
  // c[14] decides whether DATASET_CREATED is sent.
  return build_and_report(c, builder, c[14]);
}

// Argument slots: odd slots c[1], c[3] and c[5] are feature frames and even slots c[2], c[4] and
// c[6] their target frames. c[7] is the label, c[8] the prediction, c[9] to c[12] role lists,
// c[13] to c[16] convert flag, format, name and register_creation.
py::object datasets(Call& c) {
  static const char* const kWhich[3] = {"training", "validation", "testing"};
  // Target frames are refused in training, validation, testing order, and the first one given
  // raises.
  for (int i = 0; i < 3; ++i)
    if (!c[2 + 2 * i].is_none())
      zrt::raise(PyExc_ValueError,
                 message("For a spark dataset the ", kWhich[i], " target should be in the same dataframe as the features"));
  const py::object &label = c[7], &prediction = c[8];
  refuse_prediction_as_target(c, prediction, label);
  // Only the feature frames are passed on, and missing ones become empty frames downstream.
  py::object builder = zrt::global(c, "SimpleSparkDatasetBuilder")
                           .attr("from_split_spark_dataframes")(
                               py::arg("training") = c[1], py::arg("validation") = c[3], py::arg("testing") = c[5],
                               py::arg("target_feature") = label, py::arg("prediction_feature") = prediction,
                               py::arg("cat_features") = c[9], py::arg("cont_features") = c[10],
                               py::arg("id_features") = c[11], py::arg("date_features") = c[12],
                               py::arg("convert_date_cols") = c[13], py::arg("datetime_format") = c[14],
                               py::arg("dataset_name") = c[15]);
  // c[16] decides whether DATASET_CREATED is sent.
  return build_and_report(c, builder, c[16]);
}

// ---------------------------------------------------------------------------
// Declarations
// ---------------------------------------------------------------------------

#define BUILDER "'SimpleSparkDatasetBuilder'"

// No docstring. The signature text takes no arguments beyond self.
const Decl kInit = {"__init__", "(self)", nullptr, init};
const Decl kReset = {"reset", "(self) -> " BUILDER,
                     "Reset the builder to its initial state\n"
                     "\n"
                     "        Returns:\n"
                     "            SimpleSparkDatasetBuilder: the builder, with no data, names or roles\n"
                     "        ",
                     reset};

// Signature and docstring are built by string-literal concatenation at compile time. The lambda
// passes the field name to store, which may differ from the parameter name.
#define SETTER(member, parameter, type, field, summary, about)                            \
  const Decl k_##member = {#member, "(self, " #parameter ": " type ") -> " BUILDER,       \
                           summary "\n"                                                   \
                                   "\n"                                                   \
                                   "        Args:\n"                                      \
                                   "            " #parameter ": " about "\n"              \
                                   "\n"                                                   \
                                   "        Returns:\n"                                   \
                                   "            SimpleSparkDatasetBuilder: the builder\n" \
                                   "        ",                                            \
                           [](Call& c) { return store(c, field); }}

// Parameter dataset_name is stored in field `name`.
SETTER(add_name, dataset_name, "str", "name", "Set the name of the dataset", "the dataset's name");
SETTER(add_target_name, target_name, "str", "target_name", "Set the target column", "name of the target column");
SETTER(add_prediction_name, prediction_name, "str", "prediction_name", "Set the prediction column",
       "name of the column holding the predictions");
SETTER(add_feature_names, feature_names, "List[str]", "feature_names", "Set the feature columns",
       "names of every column but the target, in column order");
// The stored frames are used as they are unless build splits feature_data, which overwrites them.
SETTER(add_feature_training_data, training_data, "SparkDataFrame", "training_data", "Set the training data",
       "the training split");
SETTER(add_feature_validation_data, validation_data, "SparkDataFrame", "validation_data",
       "Set the validation data", "the validation split");
// build splits this frame only after add_train_test_valid_splits has set proportions.
SETTER(add_feature_data, feature_data, "SparkDataFrame", "feature_data",
       "Set the data that build splits at random into training, validation and test data",
       "features, target and prediction column in one frame");

#undef SETTER

// Declared without SETTER. Its signature text carries no return annotation, yet it returns self
// like the other setters.
const Decl k_add_feature_test_data = {"add_feature_test_data", "(self, test_data: SparkDataFrame)",
                                      "Set the test data\n"
                                      "\n"
                                      "        Args:\n"
                                      "            test_data: the test split\n"
                                      "\n"
                                      "        Returns:\n"
                                      "            SimpleSparkDatasetBuilder: the builder\n"
                                      "        ",
                                      [](Call& c) { return store(c, "test_data"); }};

// The signature text repeats the defaults shown to callers.
const Decl kAddSplits = {"add_train_test_valid_splits",
                         "(self, train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2), "
                         "random_seed=2) -> " BUILDER,
                         "Set the proportions and the seed of the random split of the feature data\n"
                         "\n"
                         "        Args:\n"
                         "            train_valid_test_splits: shares of the training, validation and test\n"
                         "            data, divided by their sum unless they sum to 1.0\n"
                         "            random_seed: seed of the random split\n"
                         "\n"
                         "        Returns:\n"
                         "            SimpleSparkDatasetBuilder: the builder\n"
                         "        ",
                         add_train_test_valid_splits};

// Role setters carry no docstring. Each lambda binds one Role constant.
#define ROLE(member, parameter, role) \
  const Decl k_##member = {#member, "(self, " #parameter ": List[str]) -> " BUILDER, nullptr, [](Call& c) { return assign_role(c, role); }}

ROLE(add_continuous_features, continuous_features, kContinuous);
ROLE(add_categorical_features, categorical_features, kCategorical);
ROLE(add_id_features, id_features, kId);
ROLE(add_date_features, date_features, kDate);

#undef ROLE

// Both target-kind methods return self for chaining.
const Decl kSetCategorical = {"set_categorical_target", "(self) -> " BUILDER, nullptr,
                              [](Call& c) { return set_target_kind(c, true); }};
const Decl kSetContinuous = {"set_continuous_target", "(self) -> " BUILDER, nullptr,
                             [](Call& c) { return set_target_kind(c, false); }};

// Builds a SimpleSparkDataset through build_dataset without the bias arguments.
const Decl kBuild = {"build", "(self) -> SimpleDataset",
                     "Build the dataset, splitting the feature data at random first when\n"
                     "        proportions are set\n"
                     "\n"
                     "        Returns:\n"
                     "            SimpleDataset: a new SimpleSparkDataset\n"
                     "        ",
                     build};

// Registered as a classmethod, so c[0] is the class.
const Decl kFromSparkDataframe = {"from_spark_dataframe",
                                  "(cls, spark_df: SparkDataFrame, "
                                  "splits: Tuple[float, float, float] = (0.6, 0.2, 0.2), "
                                  "target_feature: Optional[str] = None, "
                                  "prediction_feature: Optional[str] = None, "
                                  "cat_features: Optional[List[str]] = None, "
                                  "cont_features: Optional[List[str]] = None, "
                                  "id_features: Optional[List[str]] = None, "
                                  "date_features: Optional[List[str]] = None, "
                                  "dataset_name: Optional[str] = None, "
                                  "convert_date_cols=False, "
                                  "datetime_format: str = '', "
                                  "random_seed: int = 2) -> " BUILDER,
                                  nullptr, from_spark_dataframe};

// All three frames default to None, and at least one must be given.
const Decl kFromSplitSparkDataframes = {"from_split_spark_dataframes",
                                        "(cls, training: Optional[SparkDataFrame] = None, "
                                        "validation: Optional[SparkDataFrame] = None, "
                                        "testing: Optional[SparkDataFrame] = None, "
                                        "target_feature: Optional[str] = None, "
                                        "prediction_feature: Optional[str] = None, "
                                        "cat_features: Optional[List[str]] = None, "
                                        "cont_features: Optional[List[str]] = None, "
                                        "id_features: Optional[List[str]] = None, "
                                        "date_features: Optional[List[str]] = None, "
                                        "convert_date_cols=False, "
                                        "datetime_format: str = '', "
                                        "dataset_name: Optional[str] = None) -> " BUILDER,
                                        nullptr, from_split_spark_dataframes};

// No cls or self in the text because it is registered as a static method.
const Decl kConvertDateColumns = {"convert_date_columns",
                                  "(df, date_features: List[str], convert_date_cols: bool = False, "
                                  "datetime_format: str = '')",
                                  nullptr, convert_date_columns};

// Registered below with use_config_for_missing_args as its decorator.
const Decl kDataset = {"dataset",
                       "(cls, features: SparkDataFrame, "
                       "target: Optional[SparkDataFrame] = None, "
                       "label: Optional[str] = None, "
                       "prediction: Optional[str] = None, "
                       "cat_col: Optional[List[str]] = None, "
                       "cont_col: Optional[List[str]] = None, "
                       "id_col: Optional[List[str]] = None, "
                       "date_col: Optional[List[str]] = None, "
                       "train_valid_test_splits: Tuple[float, float, float] = (0.8, 0.2, 0.0), "
                       "random_seed: int = 2, "
                       "convert_date_cols: bool = False, "
                       "datetime_format: str = '', "
                       "name: Optional[str] = None, "
                       "register_creation: bool = True) -> SimpleDataset",
                       nullptr, dataset};

// Registered below with the decorator returned by
// use_config_section_for_missing_args(section_name='dataset').
const Decl kDatasets = {"datasets",
                        "(cls, training_features: Optional[SparkDataFrame] = None, "
                        "training_target: Optional[SparkDataFrame] = None, "
                        "validation_features: Optional[SparkDataFrame] = None, "
                        "validation_target: Optional[SparkDataFrame] = None, "
                        "testing_features: Optional[SparkDataFrame] = None, "
                        "testing_target: Optional[SparkDataFrame] = None, "
                        "label: Optional[str] = None, "
                        "prediction: Optional[str] = None, "
                        "cat_col: Optional[List[str]] = None, "
                        "cont_col: Optional[List[str]] = None, "
                        "id_col: Optional[List[str]] = None, "
                        "date_col: Optional[List[str]] = None, "
                        "convert_date_cols=False, "
                        "datetime_format='', "
                        "name: Optional[str] = None, "
                        "register_creation: bool = True) -> SimpleDataset",
                        nullptr, datasets};

#undef BUILDER

}  // namespace

// Imports come first: TypeVar and the two config decorators are read from the module while this
// function runs. The other names are looked up by the methods when they are called.
void exec_simple_dataset_builder(zrt::Tree& tree, py::module_& m) {
  zrt::from_import(m, "collections", {"OrderedDict"});
  zrt::from_import(m, "typing", {"List", "Optional", "Tuple", "TypeVar"});
  zrt::from_import(m, "pyspark.sql", {"DataFrame as SparkDataFrame"});
  zrt::from_import(m, "pyspark.sql", {"SparkSession"});
  zrt::from_import(m, "pyspark.sql.functions", {"to_timestamp as spark_to_timestamp"});
  zrt::from_import(m, "zolm.config", {"use_config_for_missing_args", "use_config_section_for_missing_args"});
  zrt::from_import(m, "zolm.db.events", {"Events", "handle_event"});
  zrt::from_import(m, "zolm.datasets", {"SimpleDataset"});
  zrt::from_import(m, "zolm.utils", {"ensure_mutual_exclusion"});
  // utils and datasets are loaded from the package tree rather than by absolute import.
  zrt::from_import(m, tree.load("utils"), {"guess_cont_cat_col as spark_guess_cont_cat_col"});
  zrt::from_import(m, tree.load("datasets"), {"SimpleSparkDataset"});

  // The bound is given as text because the builder class is not yet bound.
  m.attr("SimpleSparkDatasetBuilderType") =
      m.attr("TypeVar")("SimpleSparkDatasetBuilderType", py::arg("bound") = "SimpleSparkDatasetBuilder");

  zrt::ClassBuilder error(m, "DatasetError", "Base class for dataset errors");
  // DatasetError derives from Exception, so callers can catch it as a plain Exception.
  m.attr("DatasetError") = error.build(py::make_tuple(zrt::builtin("Exception")));

  zrt::ClassBuilder cls(m, "SimpleSparkDatasetBuilder", "\n    A builder for the SimpleDataset class\n    ");
  // Methods are registered in the order of the module's namespace table.
  cls.method(kInit)
      .method(kReset)
      .method(k_add_name)
      .method(k_add_target_name)
      .method(k_add_prediction_name)
      .method(k_add_feature_names)
      .method(k_add_feature_training_data)
      .method(k_add_feature_validation_data)
      .method(k_add_feature_test_data)
      .method(k_add_feature_data)
      .method(kAddSplits)
      .method(k_add_continuous_features)
      .method(k_add_categorical_features)
      .method(k_add_id_features)
      .method(k_add_date_features)
      .method(kSetCategorical)
      .method(kSetContinuous)
      .method(kBuild)
      .classmethod(kFromSparkDataframe)
      .classmethod(kFromSplitSparkDataframes)
      .staticmethod(kConvertDateColumns)
      .classmethod(kDataset, {m.attr("use_config_for_missing_args")})
      .classmethod(kDatasets, {m.attr("use_config_section_for_missing_args")(py::arg("section_name") = "dataset")});
  // Binding the class under its own name is what the TypeVar bound and the by-name lookups in
  // dataset and datasets refer to.
  m.attr("SimpleSparkDatasetBuilder") = cls.build_plain();
}

}  // namespace zspark
