"""Builds of the module side by side, each in a process of its own.

A process holds one build of the module: C++ symbols of vague linkage (template statics, the statics
of inline functions: unique symbols to the dynamic linker) bind once per process, so a second build
loaded beside a first uses the first's statics, and a struct whose layout changed between the two
gives wrong answers or a crash. A bench that times builds side by side starts a `Build` for each: a
child process of this interpreter (its CPU affinity inherited, so pinned as the parent is) that
loads the build's module as `varnoke` and runs the bench's own functions on request.

Such a function is defined at the top level of a bench file and takes the build's `state` first: a
namespace holding `name`, `varnoke` (the build's module) and whatever the bench keeps there (open
databases, data), which lives in the child from call to call. Its other arguments and its answer
are pickled. A timed call is timed in the child around the call alone (interleaved.timed_call),
not the round trip; the parent waits on one child at a time, so the builds take turns and do not
contend for the cores. A function that raises in the child raises BuildError in the parent, with
the child's traceback.

    with Builds(["base=<path>", "new=<path>"]) as builds:
        builds.call(fill, docs)                                   # each build in turn: name -> answer
        timings = best_of(builds.calls(search, queries), rounds)  # name -> (best seconds, answer)
"""

import importlib
import importlib.util
import os
import pickle
import subprocess
import sys
import traceback
import types

from interleaved import timed_call


class BuildError(RuntimeError):
    """A bench function failed in a build's process, or the process ended."""


def load(path):
    """The build of the module at `path`, loaded as `varnoke` into this process, which may hold no
    other build."""
    held = sys.modules.get("varnoke")
    if held is not None:
        if os.path.samefile(held.__file__, path):
            return held
        raise BuildError(f"this process holds the build {held.__file__}; {path} needs a process of its own")
    spec = importlib.util.spec_from_file_location("varnoke", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules["varnoke"] = module
    return module


def build_specs(given):
    """The "name=path" of the builds given, or else of the build `import varnoke` finds."""
    if given:
        return given
    spec = importlib.util.find_spec("varnoke")
    if spec is None or not spec.origin:
        raise SystemExit("no build of the module found: set PYTHONPATH or give --module name=path")
    return [f"varnoke={spec.origin}"]


def where(function):
    """(module name, file, name) by which a build's process finds a bench file's top-level function."""
    module = sys.modules[function.__module__]
    name = function.__module__
    if name == "__main__":
        name = os.path.splitext(os.path.basename(module.__file__))[0]
    return name, os.path.abspath(module.__file__), function.__qualname__


def found(name, file, qualname):
    folder = os.path.dirname(file)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return getattr(importlib.import_module(name), qualname)


class Build:
    """One build of the module in its child process."""

    def __init__(self, name, path):
        self.name = name
        self.path = path
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), name, path],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def call(self, function, *args):
        """The answer of function(state, *args) in the build's process."""
        return self.ask(function, args, None, None)[1]

    def timed(self, function, *args, repeat=1, digest=None):
        """(seconds, answer): `repeat` calls of function(state, *args) timed together in the build's
        process and the last one's answer, or digest(answer) when given (taken outside the time)."""
        return self.ask(function, args, repeat, digest)

    def ask(self, function, args, repeat, digest):
        request = pickle.dumps((where(function), args, repeat, digest and where(digest)))
        try:
            self.process.stdin.write(request)
            self.process.stdin.flush()
            status, *reply = pickle.load(self.process.stdout)
        except (BrokenPipeError, EOFError):
            raise BuildError(f"build {self.name}: its process ended (status {self.process.wait()}) "
                             f"in {function.__name__}") from None
        if status == "error":
            raise BuildError(f"build {self.name}: {function.__name__} failed in its process:\n{reply[0]}")
        return reply

    def close(self):
        if self.process.stdin:
            self.process.stdin.close()
        self.process.wait()


class Call:
    """A build's call of a bench function as an engine of interleaved.best_of, timed in the build's
    process."""

    def __init__(self, build, function, args, repeat=1, digest=None):
        self.build, self.function, self.args, self.repeat, self.digest = build, function, args, repeat, digest

    def timed(self):
        return self.build.timed(self.function, *self.args, repeat=self.repeat, digest=self.digest)


class Builds(dict):
    """name -> Build of each "name=path" in `specs`, in their order; a context manager that ends the
    processes."""

    def __init__(self, specs):
        super().__init__()
        try:
            for spec in specs:
                name, sep, path = spec.partition("=")
                if not sep or name in self:
                    raise ValueError(f"{spec!r}: give each build as name=path under a name of its own")
                self[name] = Build(name, path)
        except BaseException:
            self.close()
            raise

    def call(self, function, *args):
        """name -> answer of function(state, *args), each build in turn."""
        return {name: build.call(function, *args) for name, build in self.items()}

    def calls(self, function, *args, repeat=1, digest=None):
        """name -> Call of function(state, *args), the engines of interleaved.best_of."""
        return {name: Call(build, function, args, repeat, digest) for name, build in self.items()}

    def close(self):
        for build in self.values():
            build.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def answer(state, request):
    """The pickled reply to one request."""
    function_at, args, repeat, digest_at = request
    try:
        function = found(*function_at)
        if repeat is None:
            return pickle.dumps(("ok", None, function(state, *args)))
        seconds, got = timed_call(lambda: function(state, *args), repeat)
        return pickle.dumps(("ok", seconds, found(*digest_at)(got) if digest_at else got))
    except Exception:  # the parent raises it, with this traceback
        return pickle.dumps(("error", traceback.format_exc()))


def serve(name, path):
    replies = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)  # the bench's prints go to stderr, not into the replies
    state = types.SimpleNamespace(name=name, varnoke=load(path))
    while True:
        try:
            request = pickle.load(sys.stdin.buffer)
        except EOFError:
            return
        replies.write(answer(state, request))
        replies.flush()


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2])
