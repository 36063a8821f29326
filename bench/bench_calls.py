"""Call overhead of the package's native functions against plain Python
functions of the same signature. Prints a table; asserts nothing.

    .venv/bin/python bench/bench_calls.py
"""
import timeit

from zolm.spark.model import SparkPrecalculatedModel


class PythonModel:
    def fit(self, x, y):
        return None


def python_predictions(model, df, feature_cols=None, prediction_label=None, target_label=None, exclude_labels=None):
    return None


def main():
    native = object.__new__(SparkPrecalculatedModel)
    plain = PythonModel()
    from zolm.spark import utils

    unbound_native = SparkPrecalculatedModel.__dict__["fit"]
    cases = [
        ("method, 2 positional", lambda: native.fit(1, 2), lambda: plain.fit(1, 2)),
        ("method, 2 keywords", lambda: native.fit(x=1, y=2), lambda: plain.fit(x=1, y=2)),
        ("function, positional", lambda: unbound_native(native, 1, 2), lambda: PythonModel.fit(plain, 1, 2)),
        (
            "argument error (missing)",
            lambda: _swallow(utils.predictions_from_sklearn),
            lambda: _swallow(python_predictions),
        ),
    ]
    n = 200_000
    print(f"{'call':28} {'native ns':>10} {'python ns':>10} {'ratio':>6}")
    for name, a, b in cases:
        ta = min(timeit.repeat(a, number=n, repeat=5)) / n * 1e9
        tb = min(timeit.repeat(b, number=n, repeat=5)) / n * 1e9
        print(f"{name:28} {ta:10.1f} {tb:10.1f} {ta / tb:6.2f}")


def _swallow(fn):
    try:
        fn()
    except TypeError:
        pass


if __name__ == "__main__":
    main()
