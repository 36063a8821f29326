// The package's modules: one body per module, each in the file named like
// the module. The package root (package.cpp) lists them in one table.
#pragma once

#include "../runtime/klass.hpp"
#include "../runtime/module_tree.hpp"

#include <array>

namespace zspark {

using zrt::Call;
using zrt::Decl;

void exec_package(zrt::Tree&, py::module_&);
void exec_calculation_handlers(zrt::Tree&, py::module_&);
void exec_metrics(zrt::Tree&, py::module_&);
void exec_utils(zrt::Tree&, py::module_&);
void exec_model(zrt::Tree&, py::module_&);
void exec_datasets(zrt::Tree&, py::module_&);
void exec_base_spark_dataset(zrt::Tree&, py::module_&);
void exec_simple_spark_dataset(zrt::Tree&, py::module_&);
void exec_bias_spark_dataset(zrt::Tree&, py::module_&);
void exec_builders(zrt::Tree&, py::module_&);
void exec_simple_dataset_builder(zrt::Tree&, py::module_&);
void exec_bias_dataset_builder(zrt::Tree&, py::module_&);

// A column reference to exactly the column `name`: the name goes in as a
// quoted identifier (backquotes doubled), never as SQL text, so dots,
// spaces and backquotes in a caller's column name mean nothing to Spark.
py::object column(py::handle name);

// pyspark.sql.functions, for the column functions a body builds
// expressions with.
py::module_ functions();

// lit(value) for a caller's number. A real number that is neither an
// integer nor a float, such as a Fraction, which py4j cannot hand over, goes
// in as float(value); any other value as it is (a Spark literal holds an
// integer, a float or a Decimal exactly).
py::object number_literal(py::handle value);

// Whether a schema field holds floating-point numbers (float or double),
// the types in which a value can be NaN.
bool floating(py::handle field);

// A condition true on the rows of `frame` that dropna keeps: no null in any
// column and no NaN in a floating-point one. Columns are referenced
// literally, where dropna would read their names as SQL.
py::object complete_rows(const py::object& frame);

// A condition true on the rows of `frame` without NaN in a floating-point
// column; nulls pass (`isnan` of null is false).
py::object rows_without_nan(const py::object& frame);

// The active Spark session; ValueError "Unable to create spark session."
// when there is none. `SparkSession` is the running module's binding.
py::object active_session(const Call& call);

// ---------------------------------------------------------------------------
// What the dataset core (datasets/base_spark_dataset.cpp) offers the modules
// built on it.
// ---------------------------------------------------------------------------

// frame.select of `names`, each name a literal column reference (a Column
// object passes unchanged).
py::object select_columns(py::handle frame, py::handle names);

// One segment of a dataset: its frame attribute and the accessors of a
// column, of the target and of the protected column over it.
struct Segment {
  const char* frame;
  const char* feature;
  const char* target;
  const char* protected_view;  // a BiasSparkDataset's
};

// DatasetSegment TRAINING, VALIDATION and TESTING by equality, in that
// order; any other value is all data.
const Segment& segment_of(const Call& call, const py::object& dataset_segment);

// ---------------------------------------------------------------------------
// Steps the two dataset classes share, defined with SimpleSparkDataset
// (datasets/simple_spark_dataset.cpp) and used by BiasSparkDataset too.
// ---------------------------------------------------------------------------

// Runs BaseSparkDatasetMixin.__init__ (the __init__ after the running one
// in self's class order, as super() finds it) with the thirteen keywords
// both dataset classes pass, `args` holding their values in this order:
// training_data, validation_data, testing_data, feature_names,
// categorical_features, continuous_features, id_features, date_features,
// history, target_name, prediction_name, target_categorical, name.
void init_mixin(const Call& call, py::handle self, const std::array<py::object, 13>& args);

// Replaces self's checksum mapping with the three split checksums and sets
// its overall checksum: each split hashed by the `hash_df` of the running
// function's module, or 0 when `is_algorithmic` is true; 16 hex digits of
// the value modulo 2^64.
void write_checksums(const Call& call, py::handle self, py::handle is_algorithmic);

// filter: a new dataset of the running module's `dataset_class` (looked up
// now, so filtering a subclass instance yields the module's class) over
// self's splits that `dataset_segment` selects, filtered by `condition`
// (None for the others, which the constructor fills with empty frames);
// self's role lists, target settings and history list; the name
// "<self's name>|<condition>"; is_algorithmic, so no checksum work. A
// source's prediction column stays the derived dataset's prediction, kept
// among the feature names so that the role lists and the column count
// agree. `bias`: the protected name joins the feature names when they lack
// it, and the protected name and retain flag pass on.
py::object derived_dataset(const Call& call, py::handle self, const py::object& condition,
                           const py::object& dataset_segment, const char* dataset_class, bool bias);

// compare_feature's first test: the two datasets hold different row counts.
bool sample_counts_differ(py::handle self, py::handle other);

// compare_feature for the target or an ordinary feature: True when this
// dataset's column less the other's (a multiset difference) has no row.
py::object same_column(py::handle self, py::handle other, const py::object& afeature);

// True when `difference` has no row; looks at one row at most.
py::object no_rows(const py::object& difference);

// cache_predictions: the frame to cache (`predictions` filtered unless the
// condition is the empty string), then the dataset's cache created from
// `cache_class` with `cache_args` or refreshed in place with them.
py::object predictions_to_cache(const py::object& predictions, const py::object& condition);
void keep_predictions(py::handle self, py::handle cache_class, const py::tuple& cache_args);

// A prediction cache's get_data: the cached frame, filtered by the condition
// unless it is the empty string.
py::object cached_data(py::handle cache, const py::object& condition);

// ---------------------------------------------------------------------------
// Steps both dataset builders share (simple_dataset_builder.cpp)
// ---------------------------------------------------------------------------

// A fluent setter's body: self.<field> = the argument; return self.
py::object store(const Call& call, const char* field);

// raise DatasetError(message): the class bound in the running function's
// module; the message a literal or Python text (zrt::message).
[[noreturn]] void raise_dataset_error(const Call& call, py::handle message);
[[noreturn]] void raise_dataset_error(const Call& call, const char* message);

// The target column: the last of `columns` when `use_last`, otherwise
// `target_feature`, which must be one of them (DatasetError).
py::object target_column(const Call& call, const py::object& columns, const py::object& target_feature,
                         bool use_last);

// DatasetError when `prediction` is given (not None) and equals `target`.
void refuse_prediction_as_target(const Call& call, const py::object& prediction, const py::object& target);

// build: the random split of the builder's feature data when it holds
// proportions (handed to Spark as floats; `splits` stays as stored) and
// that frame, the refusal of data without rows, then the running module's
// `dataset_class` made from the builder's fields by keyword (`bias`: with
// the protected name and the retain flag).
py::object build_dataset(const Call& call, py::handle builder, const char* dataset_class, bool bias);

// The entry points' last steps: build, tell the host of the new dataset when
// `register_creation` is true, return the dataset.
py::object build_and_report(const Call& call, const py::object& builder, const py::object& register_creation);

}  // namespace zspark
