"""Hypothesis settings shared by the property tests.

Two profiles: ``ci`` (the default) keeps a whole property file to seconds, and
``thorough`` runs thousands of examples per property for a deliberate search.
Choose with the environment variable ``VANDREL_HYPOTHESIS_PROFILE``.

Both are derandomized, so a run is a fixed sequence of examples: a failure seen
in CI reproduces locally with the same profile, and no example database is
needed (it would make runs depend on what an earlier run stored).
"""

from __future__ import annotations

import os

from hypothesis import HealthCheck, settings

_COMMON = dict(
    derandomize=True,
    database=None,
    deadline=None,
    print_blob=True,
    # The generated arrays are up to 60 x 60 and some strategies reject
    # combinations (for example casting NaN to an integer type); neither is a
    # problem worth a health-check failure.
    suppress_health_check=[
        HealthCheck.too_slow,
        HealthCheck.data_too_large,
        HealthCheck.filter_too_much,
    ],
)

settings.register_profile("ci", max_examples=300, **_COMMON)
settings.register_profile("thorough", max_examples=5000, **_COMMON)

PROFILE_NAME = os.environ.get("VANDREL_HYPOTHESIS_PROFILE", "ci")

#: Decorator that applies the chosen profile to one test; used instead of
#: ``settings.load_profile`` so that importing this module changes no global state.
profile = settings(settings.get_profile(PROFILE_NAME))


def scaled(fraction: float) -> settings:
    """The chosen profile with a fraction of its examples, for slower properties."""
    base = settings.get_profile(PROFILE_NAME)
    return settings(base, max_examples=max(10, int(base.max_examples * fraction)))
