"""The native layer as Python sees it: functions, methods, classes, pickling
and the module tree, observed through the package's own objects."""
import builtins
import copy
import functools
import importlib
import inspect
import pickle
import shutil
import subprocess
import sys
import textwrap
import typing

import pytest

import zolm.spark
from zolm.spark import BiasSparkDatasetBuilder, SimpleSparkDataset, SimpleSparkDatasetBuilder, model, utils

MODULES = [
    ("", True),
    ("calculation_handlers", False),
    ("metrics", False),
    ("utils", False),
    ("model", False),
    ("datasets", True),
    ("datasets.base_spark_dataset", False),
    ("datasets.simple_spark_dataset", False),
    ("datasets.bias_spark_dataset", False),
    ("datasets.builders", True),
    ("datasets.builders.simple_dataset_builder", False),
    ("datasets.builders.bias_dataset_builder", False),
]


# For code that rebuilds the prediction UDF: a fitted model, and a stand-in
# for the broadcast variable that carries it.
MODEL_AND_BOX = """
        class Model:
            def predict(self, X):
                return X["a"] * 10 + X["b"]

        class Box:  # stands in for a broadcast variable
            def __init__(self, value):
                self.value = value

"""


def run_fresh(code, *options):
    """Run `code` in a new interpreter (started with `options`) and return
    its stdout."""
    result = subprocess.run(
        [sys.executable, *options, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


# --- module tree -------------------------------------------------------------


@pytest.mark.parametrize("rel,is_package", MODULES)
def test_every_module_is_registered_and_attached(rel, is_package):
    name = "zolm.spark" + ("." + rel if rel else "")
    module = sys.modules[name]
    assert module.__name__ == name
    assert module.__spec__.name == name
    assert module.__file__ == zolm.spark.__file__
    assert module.__spec__.origin == zolm.spark.__file__ and module.__spec__.has_location
    assert hasattr(module, "__path__") == is_package
    if is_package:
        assert module.__path__ is module.__spec__.submodule_search_locations
    assert module.__package__ == (name if is_package else name.rpartition(".")[0])
    assert module.__builtins__ is builtins
    assert importlib.import_module(name) is module
    if rel:
        parent, _, leaf = name.rpartition(".")
        assert getattr(sys.modules[parent], leaf) is module


def test_import_forms_reach_the_same_modules():
    import zolm.spark.datasets.builders as builders
    from zolm.spark import utils as utils_again
    from zolm.spark.datasets import builders as builders_again

    assert builders is builders_again is sys.modules["zolm.spark.datasets.builders"]
    assert utils_again is utils


def test_unknown_submodule_is_not_found():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("zolm.spark.no_such_module")


def test_start_up_order_in_a_fresh_interpreter():
    # The import system asks the finders for each module as its import
    # starts; sys.modules itself lists modules in the order they finish.
    out = run_fresh(
        """
        import sys

        class Recording:
            asked = []

            def find_spec(self, name, path=None, target=None):
                if name.startswith("zolm.spark."):
                    self.asked.append(name)
                return None

        sys.meta_path.insert(0, Recording())
        import zolm.spark.datasets.builders
        print(",".join(Recording.asked))
        print(sorted(Recording.asked) == sorted(m for m in sys.modules if m.startswith("zolm.spark.")))
        """
    )
    started, registered = out.splitlines()
    assert registered == "True"
    order = started.split(",")
    assert order == [
        "zolm.spark.calculation_handlers",
        "zolm.spark.utils",
        "zolm.spark.model",
        "zolm.spark.datasets",
        "zolm.spark.datasets.simple_spark_dataset",
        "zolm.spark.datasets.base_spark_dataset",
        "zolm.spark.datasets.bias_spark_dataset",
        "zolm.spark.datasets.builders",
        "zolm.spark.datasets.builders.simple_dataset_builder",
        "zolm.spark.datasets.builders.bias_dataset_builder",
        "zolm.spark.metrics",
    ]


def test_failed_import_passes_the_error_unchanged_and_leaves_nothing_behind():
    out = run_fresh(
        """
        import sys
        import zolm.calculation_handlers as host

        class Boom(Exception):
            pass

        real = host.proxy_calculation_for_type
        def failing(*args):
            raise Boom("host refused")
        host.proxy_calculation_for_type = failing
        try:
            import zolm.spark
        except Boom as e:
            print("error", type(e).__name__, e)
        print("left", [m for m in sys.modules if m.startswith("zolm.spark")])
        host.proxy_calculation_for_type = real
        import zolm.spark.utils
        print("again", zolm.spark.utils.predictions_from_sklearn.__module__)
        """
    )
    assert out.splitlines() == ["error Boom host refused", "left []", "again zolm.spark.utils"]


def import_beside(folder, statement):
    """Run `statement` in a new interpreter that sees only the standard
    library and `folder`; print the ImportError it raises."""
    code = f"""
        import sys
        sys.path.insert(0, {str(folder)!r})
        try:
            {statement}
        except ImportError as e:
            print(type(e).__name__, repr(e.name), repr(e.path))
            print(e)
        """
    return run_fresh(code, "-S").splitlines()


@pytest.fixture
def extension_alone(tmp_path):
    """A folder `zolm` holding only this extension: the host not installed."""
    (tmp_path / "zolm").mkdir()
    shutil.copy(zolm.spark.__file__, tmp_path / "zolm")
    return tmp_path


def test_without_the_host_the_import_says_to_install_it(extension_alone):
    kind, message = import_beside(extension_alone, "import zolm.spark")
    assert kind == "ImportError 'zolm' None"
    assert message.startswith("the zolm host library must be installed first: zolm.spark is an extension of it")
    assert f"({extension_alone / 'zolm'})" in message and "pip install ./host" in message


def test_a_name_missing_from_the_host_fails_as_a_from_import_does(extension_alone):
    # A host without the names the package imports: the error is the one a
    # Python module's `from zolm import ...` gets.
    (extension_alone / "zolm" / "__init__.py").write_text("")
    native = import_beside(extension_alone, "import zolm.spark")
    python = import_beside(extension_alone, "from zolm import register_histogram_handler")
    assert native == python
    assert native[1].startswith("cannot import name 'register_histogram_handler' from 'zolm' (")


def test_a_module_binds_its_names_in_order():
    names = [n for n in vars(utils) if not n.startswith("__")]
    assert names == [
        "List", "Optional", "Tuple", "np", "pd", "proxy_calculation_for_type", "SparkDataFrame",
        "col", "pandas_udf", "xxhash64", "spark_max", "spark_min", "spark_sum",
        "ByteType", "DecimalType", "DoubleType", "FloatType", "IntegerType", "LongType", "ShortType",
        "SparkPrecalculatedModel",
        "hash_df", "computeNumericHistogram", "computeNumericHistogram2", "guess_cont_cat_col",
        "predictions_from_sklearn",
    ]  # fmt: skip
    assert utils.__doc__ is None
    assert not hasattr(utils, "__all__")


# The package imported in one thread while another imports one of its
# submodules, started at the same moment and then later and later into the
# package's import (most rounds early in it, where its first modules load),
# round after round in one interpreter. Left out: a builder module while the
# package imports. The builder modules take the dataset classes from the
# package `datasets` while it is still being initialised; when the other
# thread holds a builder module's lock while the package's import holds the
# lock of `datasets`, the import system breaks that deadlock by handing one
# of them a partly initialised module, as it does for a Python package with
# these imports.
CONCURRENT_IMPORTS = [
    ("from zolm.spark.utils import hash_df", "hash_df", "zolm.spark.utils", "hash_df"),
    ("from zolm.spark.calculation_handlers import spark_ks_2samp", "spark_ks_2samp",
     "zolm.spark.calculation_handlers", "spark_ks_2samp"),
    ("import importlib; m = importlib.import_module('zolm.spark.datasets.base_spark_dataset')", "m",
     "zolm.spark.datasets.base_spark_dataset", None),
    ("from zolm.spark.datasets import SimpleSparkDataset", "SimpleSparkDataset", "zolm.spark.datasets",
     "SimpleSparkDataset"),
    ("from zolm.spark.metrics import spark_metric_diff", "spark_metric_diff", "zolm.spark.metrics",
     "spark_metric_diff"),
]  # fmt: skip


@pytest.mark.parametrize("statement, bound, module, attr", CONCURRENT_IMPORTS, ids=[c[2] for c in CONCURRENT_IMPORTS])
def test_a_submodule_imported_while_the_package_imports(statement, bound, module, attr):
    out = run_fresh(
        f"""
        import sys, threading, time
        import numpy, pandas, scipy.stats, pyspark.sql, pyspark.sql.functions, zolm.calculation_handlers

        ROUNDS = 20
        RELS = {[rel for rel, _ in MODULES]!r}

        def forget():
            for name in [m for m in sys.modules if m == "zolm.spark" or m.startswith("zolm.spark.")]:
                del sys.modules[name]

        def names():
            return {{rel: sorted(n for n in vars(sys.modules["zolm.spark" + ("." + rel if rel else "")])
                                if not n.startswith("__")) for rel in RELS}}

        start = time.perf_counter()
        import zolm.spark
        duration = time.perf_counter() - start
        expected = names()
        sys.setswitchinterval(1e-4)

        failures = []
        for round in range(ROUNDS):
            forget()
            barrier = threading.Barrier(2)
            errors, ns = [], {{}}

            def package():
                barrier.wait()
                try:
                    import zolm.spark
                except BaseException as e:
                    errors.append("package: " + repr(e))

            def submodule():
                barrier.wait()
                time.sleep(duration * (round / ROUNDS) ** 3)
                try:
                    exec({statement!r}, ns)
                except BaseException as e:
                    errors.append("submodule: " + repr(e))

            threads = [threading.Thread(target=package), threading.Thread(target=submodule)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if not errors:
                for rel in RELS[1:]:
                    parent, _, leaf = ("zolm.spark." + rel).rpartition(".")
                    if getattr(sys.modules[parent], leaf, None) is not sys.modules["zolm.spark." + rel]:
                        errors.append("not attached: " + rel)
                if names() != expected:
                    errors.append("names differ")
                got = sys.modules[{module!r}]
                if ns[{bound!r}] is not (got if {attr!r} is None else getattr(got, {attr!r})):
                    errors.append("another object bound")
            if errors:
                failures.append((round, errors))
        print(failures)
        """
    )
    assert out.strip() == "[]"


def module_attributes(name, is_package):
    """Code printing how module `name` stands: registered, attached to its
    parent all the way from the root, and its import attributes."""
    return f"""
        m = sys.modules[{name!r}]
        chain = sys.modules["zolm.spark"]
        for leaf in {name!r}.split(".")[2:]:
            chain = getattr(chain, leaf)
        print("attached", chain is m)
        spec = m.__spec__
        print("spec", spec.name == {name!r}, spec.origin == sys.modules["zolm.spark"].__file__,
              spec.has_location, m.__file__ == spec.origin, m.__loader__ is spec.loader,
              m.__builtins__ is __builtins__)
        print("package", m.__package__ == ({name!r} if {is_package} else {name!r}.rpartition(".")[0]),
              hasattr(m, "__path__") == {is_package},
              {is_package} is False or m.__path__ is spec.submodule_search_locations)
        """


@pytest.mark.parametrize("how", ["del", "reload"])
@pytest.mark.parametrize("rel, is_package", [
    ("utils", False), ("metrics", False), ("datasets.builders", True), ("datasets.base_spark_dataset", False),
])  # fmt: skip
def test_a_submodule_imports_again(rel, is_package, how):
    name = "zolm.spark." + rel
    out = run_fresh(
        f"""
        import importlib, sys
        import zolm.spark

        def bound(m):  # its names, without the submodules the import system attaches
            return {{n: v for n, v in vars(m).items()
                    if not n.startswith("__") and not getattr(v, "__name__", "").startswith(m.__name__ + ".")}}

        old = sys.modules[{name!r}]
        before = bound(old)
        defined = [n for n, v in before.items() if getattr(v, "__module__", None) == {name!r}]
        if {how!r} == "del":
            del sys.modules[{name!r}]
            new = importlib.import_module({name!r})
        else:
            new = importlib.reload(old)
        print("same object", new is old)
        print("registered", sys.modules[{name!r}] is new)
        print("names", list(bound(new)) == list(before))
        # The body ran again: what it defines is made anew, in the module
        # that is registered.
        print("defined anew", all(vars(new)[n] is not before[n] for n in defined))
        print("globals", all(getattr(vars(new)[n], "__globals__", vars(new)) is vars(new) for n in defined))
        """
        + module_attributes(name, is_package)
    )
    assert out.splitlines() == [
        f"same object {how == 'reload'}",
        "registered True",
        "names True",
        "defined anew True",
        "globals True",
        "attached True",
        "spec True True True True True True",
        "package True True True",
    ]


# How a second import of the package happens while the first stays loaded:
# a fresh copy imported, or failing, inside a block that restores
# sys.modules afterwards; the extension's own spec executed once more.
SECOND_IMPORTS = {
    "fresh copy": """
        with mock.patch.dict(sys.modules):
            forget()
            importlib.import_module("zolm.spark")
        """,
    "failed fresh copy": """
        with mock.patch.dict(sys.modules):
            forget()
            host.proxy_calculation_for_type = refusing("metric_diff")
            try:
                importlib.import_module("zolm.spark")
            except Refused:
                print("refused")
            host.proxy_calculation_for_type = real_proxy
        """,
    "spec executed again": """
        copy = importlib.util.module_from_spec(sys.modules["zolm.spark"].__spec__)
        copy.__spec__.loader.exec_module(copy)
        """,
    "failed execution of the module spec": """
        copy = importlib.util.module_from_spec(sys.modules["zolm.spark"].__spec__)
        zolm.register_histogram_handler = refusing("histogram")
        try:
            copy.__spec__.loader.exec_module(copy)
        except Refused:
            print("refused")
        zolm.register_histogram_handler = real_register
        """,
}


@pytest.mark.parametrize("second", SECOND_IMPORTS.values(), ids=SECOND_IMPORTS.keys())
def test_a_second_import_leaves_the_loaded_package_as_it_was(second):
    out = run_fresh(
        """
        import importlib, importlib.util, pickle, sys
        from unittest import mock
        import pandas as pd
        import zolm, zolm.calculation_handlers as host
        import zolm.spark

        QUALNAME = "predictions_from_sklearn.<locals>.predict_pandas_udf"
        """
        + MODEL_AND_BOX
        + """
        class Refused(Exception):
            pass

        def refusing(what):
            def refuse(*args):
                raise Refused(what)
            return refuse

        def forget():
            for name in [m for m in sys.modules if m == "zolm.spark" or m.startswith("zolm.spark.")]:
                del sys.modules[name]

        real_proxy, real_register = host.proxy_calculation_for_type, zolm.register_histogram_handler
        root, utils = sys.modules["zolm.spark"], sys.modules["zolm.spark.utils"]
        loaded = dict(sys.modules)
        fn = root._closure("zolm.spark.utils", QUALNAME, (Box(Model()), ["a", "b"]))
        """
        + second
        + """
        print("loaded", all(sys.modules[n] is m for n, m in loaded.items() if n.startswith("zolm.spark")))
        print("attached", root.utils is utils)
        again = pickle.loads(pickle.dumps(fn))
        print(list(again(pd.Series([1, 2]), pd.Series([3, 4]))))
        print("rebuilt in the loaded module", again.__globals__ is vars(utils),
              root._closure("zolm.spark.utils", QUALNAME, ()).__globals__ is vars(utils))
        """
    )
    refused = ["refused"] if "refusing(" in second else []
    assert out.splitlines() == refused + [
        "loaded True",
        "attached True",
        "[13, 24]",
        "rebuilt in the loaded module True True",
    ]


# --- functions -----------------------------------------------------------------


def test_function_metadata_and_signature():
    f = utils.computeNumericHistogram2
    assert f.__name__ == f.__qualname__ == "computeNumericHistogram2"
    assert f.__module__ == "zolm.spark.utils"
    assert repr(f).startswith("<function computeNumericHistogram2 at 0x")
    assert str(inspect.signature(f)) == (
        "(df: pyspark.sql.dataframe.DataFrame, value_col: str, max_val: float, min_val: float,"
        " bins: int) -> Tuple[List[float], List[int]]"
    )
    assert typing.get_type_hints(f)["return"] == typing.Tuple[typing.List[float], typing.List[int]]
    spec = inspect.getfullargspec(utils.predictions_from_sklearn)
    assert spec.args == ["model", "df", "feature_cols", "prediction_label", "target_label", "exclude_labels"]
    assert spec.defaults == (None, None, None, None)
    assert "model" not in spec.annotations and "return" not in spec.annotations
    assert utils.predictions_from_sklearn.__defaults__ == (None, None, None, None)
    assert utils.hash_df.__doc__ is None
    assert inspect.getdoc(utils.computeNumericHistogram).startswith(
        "This is a function to compute the count/frequency histogram of a given DataFrame column"
    )


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((1,), {}, "computeNumericHistogram2() missing 4 required positional arguments: "
                   "'value_col', 'max_val', 'min_val', and 'bins'"),
        ((1, 2, 3), {}, "computeNumericHistogram2() missing 2 required positional arguments: "
                        "'min_val' and 'bins'"),
        ((1, 2, 3, 4), {}, "computeNumericHistogram2() missing 1 required positional argument: 'bins'"),
        ((1, 2, 3, 4, 5, 6), {}, "computeNumericHistogram2() takes 5 positional arguments but 6 were given"),
        ((1, 2, 3, 4, 5), {"bins": 5}, "computeNumericHistogram2() got multiple values for argument 'bins'"),
        ((1, 2, 3, 4, 5), {"colour": 1}, "computeNumericHistogram2() got an unexpected keyword argument 'colour'"),
    ],
)  # fmt: skip
def test_argument_errors_are_the_interpreters_own(args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        utils.computeNumericHistogram2(*args, **kwargs)
    assert str(raised.value) == message


def test_argument_errors_match_a_python_function_with_defaults():
    def predictions_from_sklearn(model, df, feature_cols=None, prediction_label=None,
                                 target_label=None, exclude_labels=None):
        pass  # fmt: skip

    predictions_from_sklearn.__qualname__ = "predictions_from_sklearn"
    for args in [(), tuple(range(7))]:
        with pytest.raises(TypeError) as expected:
            predictions_from_sklearn(*args)
        with pytest.raises(TypeError) as actual:
            utils.predictions_from_sklearn(*args)
        assert str(actual.value) == str(expected.value)


def test_metadata_is_writable_and_defaults_drive_binding_and_signature():
    f = utils.computeNumericHistogram2
    saved = (f.__name__, f.__qualname__, f.__doc__, f.__defaults__, dict(f.__annotations__))
    try:
        f.__name__ = "renamed"
        f.__qualname__ = "Outer.renamed"
        f.__doc__ = "new doc"
        f.__annotations__["bins"] = "int"
        f.__defaults__ = (7,)
        f.custom = "kept"
        assert (f.__name__, f.__qualname__, f.__doc__, f.custom) == ("renamed", "Outer.renamed", "new doc", "kept")
        assert str(inspect.signature(f).parameters["bins"]) == "bins: 'int' = 7"
        with pytest.raises(TypeError, match=r"^Outer.renamed\(\) missing 1 required"):
            f(1, 2, 3)
        with pytest.raises(TypeError, match="__defaults__ must be set to a tuple"):
            f.__defaults__ = [1]
    finally:
        f.__name__, f.__qualname__, f.__doc__, f.__defaults__ = saved[:4]
        f.__annotations__ = saved[4]
        del f.custom


def test_native_function_binds_as_a_method_and_works_with_standard_decorators():
    cls = model.SparkPrecalculatedModel
    instance = object.__new__(cls)
    bound = instance.fit
    assert bound.__self__ is instance and bound.__func__ is cls.__dict__["fit"]
    assert bound(1, 2) is None
    assert str(inspect.signature(bound)) == "(x, y)"
    assert cls.fit is cls.__dict__["fit"]

    memo = functools.lru_cache(maxsize=2)(utils.hash_df)
    assert memo.__wrapped__ is utils.hash_df and memo.__qualname__ == "hash_df"

    @functools.wraps(utils.hash_df)
    def wrapper(*args, **kwargs):
        return utils.hash_df(*args, **kwargs)

    assert inspect.signature(wrapper) == inspect.signature(utils.hash_df)
    assert wrapper.__name__ == "hash_df"
    assert isinstance(property(cls.__dict__["fit"]).fget, type(utils.hash_df))
    assert classmethod(utils.hash_df).__get__(None, cls).__self__ is cls


def test_top_level_functions_and_classes_pickle_by_reference_into_a_fresh_interpreter():
    payload = pickle.dumps(
        [utils.computeNumericHistogram, model.SparkPrecalculatedModel, model.SparkPrecalculatedModel.predict]
    )
    assert pickle.loads(payload)[0] is utils.computeNumericHistogram
    out = run_fresh(
        f"""
        import pickle
        objs = pickle.loads({payload!r})
        print([o.__qualname__ for o in objs])
        print(objs[0].__module__)
        """
    )
    assert out.splitlines() == [
        "['computeNumericHistogram', 'SparkPrecalculatedModel', 'SparkPrecalculatedModel.predict']",
        "zolm.spark.utils",
    ]


def test_a_nested_function_carries_its_captured_values_through_pickling():
    out = run_fresh(
        """
        import pickle, pandas as pd
        import zolm.spark
        from zolm.spark import _closure
        """
        + MODEL_AND_BOX
        + """
        fn = _closure("zolm.spark.utils", "predictions_from_sklearn.<locals>.predict_pandas_udf",
                      (Box(Model()), ["a", "b"]))
        print(fn.__qualname__, fn.__annotations__, fn.__doc__)
        again = pickle.loads(pickle.dumps(fn))
        print(list(again(pd.Series([1, 2]), pd.Series([3, 4]))))
        print(pickle.dumps(fn).count(b"Box"))
        """
    )
    lines = out.splitlines()
    assert lines[0] == "predictions_from_sklearn.<locals>.predict_pandas_udf {} None"
    assert lines[1] == "[13, 24]"
    assert lines[2] == "1"


class ScoreModel:
    def predict(self, X):
        return X.sum(axis=1)


@pytest.fixture(scope="module")
def prediction_function(spark):
    """The nested function that predictions_from_sklearn hands to pandas_udf,
    holding a real broadcast variable."""
    made = []
    real = utils.pandas_udf
    utils.pandas_udf = lambda *a, **k: lambda fn: made.append(fn) or real(*a, **k)(fn)
    try:
        utils.predictions_from_sklearn(ScoreModel(), spark.createDataFrame([(1.0, 2.0)], "a double, b double"))
    finally:
        utils.pandas_udf = real
    (fn,) = made
    assert fn.__qualname__ == "predictions_from_sklearn.<locals>.predict_pandas_udf"
    return fn


FUNCTION_KINDS = {
    "top-level": lambda nested: utils.hash_df,
    "method": lambda nested: model.SparkPrecalculatedModel.__dict__["predict"],
    "nested, holding a broadcast variable": lambda nested: nested,
}
COPIES = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "deepcopy of a list holding it": lambda fn: copy.deepcopy([fn])[0],
}


@pytest.mark.parametrize("copier", COPIES.values(), ids=COPIES.keys())
@pytest.mark.parametrize("kind", FUNCTION_KINDS.values(), ids=FUNCTION_KINDS.keys())
def test_a_copy_of_a_function_is_the_function_itself(prediction_function, kind, copier):
    # As for a def: the copy module treats functions as atomic, so a nested
    # function's captured values (a broadcast variable) are never copied.
    fn = kind(prediction_function)
    assert copier(fn) is fn


def test_closure_reconstructor_refuses_an_unknown_function():
    with pytest.raises(LookupError):
        zolm.spark._closure("zolm.spark.utils", "no_such.<locals>.fn", ())


# --- failing as a def fails: a Python exception, never a crash --------------

# Each case runs in a fresh interpreter, so that a crash fails the case
# rather than the run, and so that the first error a native body ever
# raises is the one under test.
NEVER_CRASH = [
    (
        "empty instance",
        """
        import zolm.spark.utils as utils
        T = type(utils.hash_df)
        for make in (lambda: T(), lambda: T.__new__(T), lambda: object.__new__(T)):
            try:
                make()
            except TypeError as e:
                print("TypeError", e)
        """,
        # As a built-in function type answers.
        ["TypeError cannot create 'native_function' instances"]
        + ["TypeError object.__new__(native_function) is not safe, use native_function.__new__()"] * 2,
    ),
    (
        "first error ever is a RecursionError through a Python property",
        """
        from zolm.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

        class X(BaseSparkDatasetMixin):
            @property
            def _name(self):
                return self.name

        try:
            X.__new__(X).name
        except RecursionError:
            print("RecursionError")
        """,
        ["RecursionError"],
    ),
    (
        "recursion that stays in native code",
        """
        from zolm.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

        class Native(BaseSparkDatasetMixin):
            _name = BaseSparkDatasetMixin.name

        class Python:
            @property
            def name(self):
                return self._name

            _name = name

        for cls in (Python, Native, Native):
            try:
                cls.__new__(cls).name
            except RecursionError:
                print(cls.__name__, "RecursionError")
        print(BaseSparkDatasetMixin.name.fget.__name__)
        """,
        ["Python RecursionError", "Native RecursionError", "Native RecursionError", "name"],
    ),
    (
        "defaults rebound by the annotations while the signature is built",
        """
        import inspect
        from zolm.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

        f = BaseSparkDatasetMixin.__init__
        before = inspect.signature(f)

        class Rebinding(dict):
            def __getitem__(self, key):
                f.__defaults__ = (object(),)
                return dict.__getitem__(self, key)

        f.__annotations__ = Rebinding(f.__annotations__)
        # The build reads the defaults it started with.
        print(inspect.signature(f) == before)
        print(len(inspect.signature(f).parameters))
        """,
        ["True", "15"],
    ),
    (
        "defaults rebound by another thread while signatures are built",
        """
        import inspect, sys, threading
        from zolm.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

        sys.setswitchinterval(1e-6)
        f = BaseSparkDatasetMixin.__init__
        full = f.__defaults__
        stop = threading.Event()

        def rebind():
            while not stop.is_set():
                f.__defaults__ = full[:3]
                f.__defaults__ = full

        thread = threading.Thread(target=rebind)
        thread.start()
        try:
            for _ in range(3000):
                inspect.signature(f)
                try:  # binding reads the defaults too
                    f(object.__new__(BaseSparkDatasetMixin))
                except ValueError:
                    pass
        finally:
            stop.set()
            thread.join()
        print("done")
        """,
        ["done"],
    ),
    (
        "a metaclass whose __mro__ holds no types",
        """
        from zolm.spark import BiasSparkDatasetBuilder, SimpleSparkDataset

        for base in (SimpleSparkDataset, BiasSparkDatasetBuilder):
            class Meta(type(base)):
                @property
                def __mro__(cls):
                    return ("a", b"b", None, 1)

            Odd = Meta("Odd", (base,), {})
            try:
                print(type(Odd()).__name__)
            except ValueError as e:
                print("ValueError", e)
        """,
        ["ValueError No feature names specified.", "Odd"],
    ),
    (
        "a chain of 300,000 functions through __signature__ is freed",
        """
        import zolm.spark

        def nested():
            return zolm.spark._closure("zolm.spark.utils", "predictions_from_sklearn.<locals>.predict_pandas_udf",
                                       (None, None))

        head = nested()
        for _ in range(300_000):
            link = nested()
            link.__signature__ = head
            head = link
        del head, link
        print("freed")
        """,
        ["freed"],
    ),
]

# Native calls take more C stack per level than Python frames; a small
# thread stack must end in RecursionError too.
NEVER_CRASH += [
    (
        f"recursion that stays in native code on a {size} KiB thread stack",
        f"""
        import threading
        from zolm.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

        class Native(BaseSparkDatasetMixin):
            _name = BaseSparkDatasetMixin.name

        class Mixed(BaseSparkDatasetMixin):
            @property
            def _name(self):
                return self.name

        def run():
            for cls in (Native, Mixed, Native):
                try:
                    cls.__new__(cls).name
                except RecursionError:
                    print(cls.__name__, "RecursionError")

        threading.stack_size({size} * 1024)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        """,
        ["Native RecursionError", "Mixed RecursionError", "Native RecursionError"],
    )
    # 32 KiB is the smallest stack threading allows.
    for size in (32, 256, 512)
]


@pytest.mark.parametrize("code, expected", [c[1:] for c in NEVER_CRASH], ids=[c[0] for c in NEVER_CRASH])
def test_misuse_raises_instead_of_crashing(code, expected):
    assert run_fresh(code).splitlines() == expected


# A thread's id is reused once it ends, and the thread library unmaps a large
# stack (beyond its cache) and maps a later, smaller one at the top of the
# freed range: the new thread then has the old id, and its stack lies inside
# the old bounds. Its native recursion must still end in RecursionError.
# The free gaps above the old stack are reserved first, so that the new
# stack lands at the top of the old one rather than wherever the address
# space happens to have room; the case checks that the id was reused.
STACK_REUSE = """
import ctypes, mmap, os, threading
from zolm.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

class Native(BaseSparkDatasetMixin):
    _name = BaseSparkDatasetMixin.name

class Named(BaseSparkDatasetMixin):
    _name = "x"

libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
MAP_FIXED_NOREPLACE = 0x100000

def mappings():
    for line in open("/proc/self/maps"):
        fields = line.split()
        start, end = (int(x, 16) for x in fields[0].split("-"))
        yield start, end, fields[5] if len(fields) > 5 else ""

def gaps_above(addr):
    spans = sorted(mappings())
    ceiling = min(s for s, _, name in spans if name in ("[stack]", "[vvar]", "[vdso]", "[vsyscall]"))
    return [(max(end, addr), start) for (_, end, _), (start, _, _) in zip(spans, spans[1:])
            if end < start <= ceiling and start > addr]

def reserve_gaps_above(addr):
    for _ in range(5):  # our own allocations may map into a gap meanwhile
        for low, high in gaps_above(addr):
            libc.mmap(low, high - low, 0, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0)

def start(target, stack_kib):
    threading.stack_size(stack_kib * 1024)
    thread = threading.Thread(target=target)
    thread.start()
    return thread

def big_stack_thread(after_call=lambda: None):
    def call():
        Named.__new__(Named).name
        after_call()
    return start(call, 64 * 1024)

def recurse_on_reused_id(old_id):
    top = (old_id | (mmap.PAGESIZE - 1)) + 1  # the old stack's end: its thread descriptor sits just below
    # A thread that ends after the old one has the thread library free the
    # old stack (once the old thread has quite gone).
    for _ in range(100):
        start(lambda: None, 64).join()
        if not any(s < top <= e and e - s > 32 * 2**20 for s, e, _ in mappings()):
            break
    out = []

    def recurse():
        if threading.get_ident() == old_id:
            try:
                Native.__new__(Native).name
            except RecursionError:
                out.append("RecursionError")

    threading.stack_size(256 * 1024)
    thread = threading.Thread(target=recurse)
    reserve_gaps_above(top)
    thread.start()
    thread.join()
    print("reused" if thread.ident == old_id else "not reused", *out, flush=True)
"""

STACK_REUSE_CASES = [
    (
        "a thread ended",
        """
        thread = big_stack_thread()
        thread.join()
        recurse_on_reused_id(thread.ident)
        """,
        ["reused RecursionError"],
    ),
    (
        # The other threads end with the fork, without running any code.
        "a fork left the other threads behind",
        """
        called, release = threading.Event(), threading.Event()
        thread = big_stack_thread(lambda: (called.set(), release.wait()))
        called.wait()
        pid = os.fork()
        if pid == 0:
            recurse_on_reused_id(thread.ident)
            os._exit(0)
        status = os.waitpid(pid, 0)[1]
        release.set()
        thread.join()
        print("child exit", os.waitstatus_to_exitcode(status))
        """,
        ["reused RecursionError", "child exit 0"],
    ),
]


@pytest.mark.skipif(sys.platform != "linux", reason="reads and reserves the address space through /proc and mmap")
@pytest.mark.parametrize("code, expected", [c[1:] for c in STACK_REUSE_CASES], ids=[c[0] for c in STACK_REUSE_CASES])
def test_recursion_on_a_reused_thread_id_raises(code, expected):
    assert run_fresh(STACK_REUSE + textwrap.dedent(code)).splitlines() == expected



# --- Python errors and texts pass as through a def ---------------------------

# Names that a C++ string would change: a lone surrogate (not UTF-8), NUL
# (ends a C string), non-ASCII letters, and format directives.
ODD_TEXTS = ["\ud800", "a\x00b", "grüppe €", "{0} %s"]


@pytest.fixture(scope="module")
def xy(spark):
    return spark.createDataFrame([(1.0, 0), (2.0, 1)], "x double, y int")


def _dataset(df, **kwargs):
    arguments = dict(training_data=df, feature_names=["x"], continuous_features=["x"], target_name="y",
                     is_algorithmic=True)
    return SimpleSparkDataset(**dict(arguments, **kwargs))


# (what, call(frame, text), error class name, expected message(text))
MESSAGE_CASES = [
    (
        "protected column not in the frame",
        lambda df, t: BiasSparkDatasetBuilder.from_spark_dataframe(df, protected_feature=t, cat_features=["y"]),
        "DatasetError",
        lambda t: f"Protected feature {t} not present in dataframe.",
    ),
    (
        "target not in the frame",
        lambda df, t: SimpleSparkDatasetBuilder.from_spark_dataframe(df, target_feature=t, cat_features=["y"]),
        "DatasetError",
        lambda t: f"Target feature {t} not present in dataframe.",
    ),
    (
        "dataset target not in the training data",
        lambda df, t: _dataset(df, target_name=t),
        "ValueError",
        lambda t: f"{t} not in training data",
    ),
]


@pytest.mark.parametrize("text", ODD_TEXTS, ids=["surrogate", "nul", "non-ascii", "format"])
@pytest.mark.parametrize("call, error, expected", [c[1:] for c in MESSAGE_CASES], ids=[c[0] for c in MESSAGE_CASES])
def test_messages_keep_every_character_of_a_callers_text(xy, text, call, error, expected):
    with pytest.raises(Exception) as raised:
        call(xy, text)
    assert type(raised.value).__name__ == error
    assert str(raised.value) == expected(text)


class Flag:
    """Truth-tested, it raises the error it holds."""

    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


class Stop(BaseException):
    pass


def _bound(is_finite):
    """A number to numbers.Number whose is_finite is `is_finite` (a property)."""
    import numbers

    cls = type("Bound", (), {"is_finite": property(is_finite)})
    numbers.Number.register(cls)
    return cls()


def _container(flag):
    return type("Labels", (), {"__contains__": lambda self, item: flag})()


# (what, call(frame, flag)): each reaches a caller's object that raises.
RAISING_CASES = [
    ("a bound's is_finite() answer",
     lambda df, flag: utils.computeNumericHistogram2(df, "x", _bound(lambda self: lambda: flag), 0.0, 2)),
    ("a bound's is_finite attribute",
     lambda df, flag: utils.computeNumericHistogram2(df, "x", _bound(lambda self: bool(flag)), 0.0, 2)),
    ("membership in exclude_labels",
     lambda df, flag: utils.predictions_from_sklearn(object(), df, exclude_labels=_container(flag))),
]


@pytest.mark.parametrize("error", [KeyboardInterrupt, Stop, LookupError])
@pytest.mark.parametrize("call", [c[1] for c in RAISING_CASES], ids=[c[0] for c in RAISING_CASES])
def test_every_python_error_of_a_caller_passes_unchanged(xy, count_jobs, call, error):
    raised = error("from the caller")
    with count_jobs() as jobs, pytest.raises(error) as caught:
        call(xy, Flag(raised))
    assert caught.value is raised
    assert jobs.value == 0
