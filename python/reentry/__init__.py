"""Descents from orbit and dispersion studies, from Python.

The same engine as the ``reentry-sim`` command, with the same bits::

    import reentry
    s = reentry.Scenario.defaults()
    s["vehicle.mass_kg"] = 1200
    r = reentry.run(s)            # r.altitude_km, r.speed_m_s, ... NumPy arrays
    r.figures["touchdown_time_s"]
    d = reentry.dispersion(reentry.Scenario.load("studies/footprint.toml"), 1000)
    d.runs["touchdown_downrange_km"]
    reentry.run(d.scenario_of(17))  # run 17 again, alone

Scenario keys, CSV columns and figures are the command's, named with their
units; see ``Scenario.keys()``, ``Result.columns`` and ``runs.csv``.
"""


import os as _os
import warnings as _warnings

import numpy as _np

from . import _reentry

__version__ = _reentry.__version__
__all__ = ["Scenario", "Result", "Study", "PlausibilityWarning", "run", "dispersion", "__version__"]


class PlausibilityWarning(UserWarning):
    """A value a scenario may hold but almost surely holds by mistake (a
    parachute opened at Mach 16, degrees that look like radians): the
    warnings ``reentry-sim run`` prints, word for word.  The run goes on."""


class Scenario:
    """A scenario: the command's TOML file as an object.

    Keys are the file's dotted names (``"vehicle.mass_kg"``); a key left out
    takes the built-in value.  Every change is checked as a file would be:
    an unknown key raises KeyError, a bad value ValueError (or TypeError for
    a value no file could hold), with the command's message.  Setting a key
    to None removes it, so it takes the built-in value again.  A
    ``[dispersion]`` table is reached as ``s["dispersion.vehicle.mass_kg"]``.
    """

    __slots__ = ("_doc",)

    def __init__(self, values=None):
        """The built-in scenario, with `values` (a dict, nested by table or
        with dotted keys) set over it."""
        self._doc = _reentry.ScenarioDoc()
        if values is not None:
            if not isinstance(values, dict):
                raise TypeError("a Scenario is made from a dict, not a %s" % type(values).__name__)
            self._doc.update(_flatten(values))

    @classmethod
    def _of(cls, doc):
        s = cls.__new__(cls)
        s._doc = doc
        return s

    @classmethod
    def defaults(cls):
        """The built-in scenario (``reentry-sim defaults``)."""
        return cls()

    @classmethod
    def load(cls, path):
        """A scenario file (a str, bytes or path object naming it); its
        faults raise with the file's name, line and column.  TOML text is
        read by from_toml."""
        return cls._of(_reentry.ScenarioDoc.load(_file_name(path)))

    @classmethod
    def from_toml(cls, text, name="<string>"):
        """A scenario from TOML text; `name` stands for the file in messages."""
        if not isinstance(text, str):
            raise TypeError("from_toml takes the TOML text as a str, not a %s" % type(text).__name__)
        return cls._of(_reentry.ScenarioDoc.from_text(text, _file_name(str(name))))

    @classmethod
    def from_dict(cls, values):
        return cls(values)

    def __getitem__(self, key):
        """The key's resolved value; None for an optional key left out."""
        return self._doc.get(_key(key))

    def __setitem__(self, key, value):
        self._doc.set(_key(key), value)

    def __delitem__(self, key):
        self._doc.set(_key(key), None)

    def __contains__(self, key):
        return isinstance(key, str) and key in self._doc.keys()

    def __iter__(self):
        return iter(self._doc.keys())

    def __len__(self):
        return len(self._doc.keys())

    def keys(self):
        """Every key with a value, dotted, in the file's order."""
        return self._doc.keys()

    def items(self):
        return [(k, self._doc.get(k)) for k in self._doc.keys()]

    def update(self, values):
        """Sets several keys at once and checks them together."""
        if not isinstance(values, dict):
            raise TypeError("update takes a dict, not a %s" % type(values).__name__)
        self._doc.update(_flatten(values))

    def to_dict(self):
        """The resolved scenario as nested dicts (and the [dispersion] table)."""
        return self._doc.to_dict()

    def to_toml(self):
        """The scenario as the command's commented TOML; reads back the same."""
        return self._doc.to_toml()

    def copy(self):
        return Scenario._of(self._doc.copy())

    # A copy never shares its keys with the original; a pickle (for
    # multiprocessing) is the TOML, which reads back to every bit.
    def __copy__(self):
        return self.copy()

    def __deepcopy__(self, memo):
        return self.copy()

    def __reduce__(self):
        return (_unpickle_scenario, (self.to_toml(), self._doc.name))

    def __eq__(self, other):
        return isinstance(other, Scenario) and self.to_toml() == other.to_toml()

    __hash__ = None

    def __repr__(self):
        return "<reentry.Scenario %s>" % self._doc.name


def _unpickle_scenario(text, name):
    return Scenario.from_toml(text, name)


def _file_name(path):
    """A file's name as its bytes, as open() takes it: any name the system
    can hold, none that it would cut short."""
    name = _os.fsencode(_os.fspath(path))
    if b"\0" in name:
        raise ValueError("embedded null byte in the file name %r" % (path,))
    return name


def _key(key):
    if not isinstance(key, str):
        raise TypeError("scenario keys are dotted names such as 'vehicle.mass_kg', not %s" % type(key).__name__)
    return key


def _flatten(values, prefix=""):
    """{"vehicle": {"mass_kg": 1}} -> {"vehicle.mass_kg": 1}; [dispersion]'s
    own keys, dotted scenario keys, stay whole."""
    flat = {}
    for k, v in values.items():
        key = prefix + _key(k)
        if isinstance(v, dict) and prefix == "" and "." not in k and k != "dispersion":
            flat.update(_flatten(v, key + "."))
        elif isinstance(v, dict) and key == "dispersion":
            for drawn, law in v.items():
                flat["dispersion." + _key(drawn)] = law
        else:
            flat[key] = v
    return flat


class Result:
    """One descent: every CSV column as a NumPy array attribute of the same
    name (``r.t_s``, ``r.altitude_km``, ...; float32 where a single-precision
    run's CSV writes floats), the figures keyed as in ``runs.csv``, the
    outcome, and the command's report as text and JSON."""

    def __init__(self, scenario, raw):
        self.scenario = scenario
        self._columns = raw["columns"]
        self.columns = list(self._columns)
        self.figures = raw["figures"]
        self.status = raw["status"]    # as in runs.csv: landed, record_limit, ...
        self.outcome = raw["outcome"]  # the engine's: landed, record_limit, ...
        self.report = raw["report"]
        self.report_json = raw["report_json"]
        self.warnings = list(raw["warnings"])  # as PlausibilityWarning too

    def __getattr__(self, name):
        columns = self.__dict__.get("_columns")
        if columns is not None and name in columns:
            return columns[name]
        raise AttributeError("a Result has no column or attribute %r; columns: %s"
                             % (name, ", ".join(self.__dict__.get("columns", []))))

    def __dir__(self):
        return list(super().__dir__()) + self.columns

    def __len__(self):
        return len(self._columns[self.columns[0]]) if self.columns else 0

    def to_pandas(self):
        """The records as a DataFrame, one column per CSV column (needs pandas)."""
        import pandas
        return pandas.DataFrame({c: self._columns[c] for c in self.columns})

    def __repr__(self):
        return "<reentry.Result %s, %d records>" % (self.outcome, len(self))


class Study:
    """A dispersion study: ``runs``, a structured array with the fields of
    runs.csv (NaN where the CSV is empty), ``summary`` as a dict, and
    ``scenario_of(i)``, the exact scenario of run i."""

    def __init__(self, scenario, seed, raw):
        self.scenario = scenario
        self.seed = seed
        self.variables = list(raw["variables"])
        rows, statuses = raw["rows"], _np.array(raw["statuses"])
        nv = len(self.variables)
        fields = [("run", "i8")] + [(k, "f8") for k in self.variables]
        fields += [("status", statuses.dtype.str)] + [(f, "f8") for f in raw["figures"]]
        runs = _np.empty(len(rows), dtype=fields)
        runs["run"] = _np.arange(len(rows))
        for i, k in enumerate(self.variables):
            runs[k] = rows[:, i]
        runs["status"] = statuses[rows[:, nv].astype(_np.intp)]
        for i, f in enumerate(raw["figures"]):
            runs[f] = rows[:, nv + 1 + i]
        self.runs = runs
        self.summary = raw["summary"]

    def scenario_of(self, run):
        """Run `run`'s scenario: the base with the run's drawn values set.
        Run alone, it gives that run's figures bit for bit.  IndexError
        for a run the study does not have."""
        if isinstance(run, (bool, _np.bool_)) or not isinstance(run, (int, _np.integer)):
            raise TypeError("a run is an int, not a %s" % type(run).__name__)
        return Scenario._of(_reentry.scenario_of(self.scenario._doc, self.seed, int(run), len(self.runs)))

    def to_pandas(self):
        """runs as a DataFrame (needs pandas)."""
        import pandas
        return pandas.DataFrame(self.runs)

    def __len__(self):
        return len(self.runs)

    def __repr__(self):
        return "<reentry.Study %d runs, seed %d>" % (len(self.runs), self.seed)


def _scenario(scenario):
    if scenario is None:
        return Scenario()
    if isinstance(scenario, Scenario):
        return scenario
    if isinstance(scenario, dict):
        return Scenario(scenario)
    hint = ""
    if isinstance(scenario, (str, bytes, _os.PathLike)):
        hint = ": a file is read by reentry.Scenario.load(path), TOML text by reentry.Scenario.from_toml(text)"
    raise TypeError("expected a reentry.Scenario (or a dict of keys), not a %s%s" % (type(scenario).__name__, hint))


def run(scenario=None):
    """Flies a scenario (the built-in one without) as ``reentry-sim run``
    does; returns a Result.  What the command would warn of is a
    PlausibilityWarning (and in ``Result.warnings``).  Ctrl-C stops it."""
    s = _scenario(scenario)
    flown = s.copy()  # as the native part copies it before it lets go of the GIL
    result = Result(flown, _reentry.run(s._doc))
    for message in result.warnings:
        _warnings.warn(message, PlausibilityWarning, stacklevel=2)
    return result


def dispersion(scenario, runs, seed=1, threads=None, progress=None):
    """A Monte Carlo study over the scenario's [dispersion] table, as
    ``reentry-sim dispersion`` runs it: the same rows for any thread count.
    `runs`, `seed` and `threads` (None: every core) take the ranges of
    ``--runs``, ``--seed`` and ``--threads``; outside, ValueError with the
    command's message.

    `progress(done, total)`, if given, is called about ten times a second
    from the calling thread.  Ctrl-C stops the study within a second and
    leaves nothing behind.
    """
    s = _scenario(scenario)
    for name, value in (("runs", runs), ("seed", seed)):
        if isinstance(value, (bool, _np.bool_)) or not isinstance(value, (int, _np.integer)):
            raise TypeError("%s must be an int, not a %s" % (name, type(value).__name__))
    if threads is not None and (isinstance(threads, (bool, _np.bool_))
                                or not isinstance(threads, (int, _np.integer))):
        raise TypeError("threads must be an int or None, not a %s" % type(threads).__name__)
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable")
    # The native part checks runs, seed and threads with the command's
    # ranges and words (None: every core).  It copies the scenario before it
    # lets go of the GIL: an edit meanwhile (from another thread, or from
    # progress) is not the study's.
    flown = s.copy()
    raw = _reentry.dispersion(s._doc, int(runs), int(seed), None if threads is None else int(threads), progress)
    return Study(flown, int(seed), raw)
