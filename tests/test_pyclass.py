import importlib

import pytest

import ruvo_core  # noqa: F401  (puts the package's submodule finder on sys.meta_path)


@pytest.mark.parametrize("name", ["no_such_module_here", "no_such_\udc80module", "ruvo_core.no_such_\udc80"])
def test_foreign_imports_still_fail_as_not_found(name):
    # The package's finder sees every import of the process; names it does not know,
    # even ones that are no encodable text, are left to the host's own error.
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module(name)
