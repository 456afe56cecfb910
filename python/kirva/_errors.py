"""The exception that carries libkirva's errors."""


class KirvaError(OSError):
    """A recording could not be opened or created (or read or written as a whole).

    An OSError subclass: ``code`` (also ``errno``) is the library's error code
    (20000 the sound-file layer failed, 20001 an argument is out of range,
    20002 the recording or its name does not have the required form, 12 out of
    memory), ``message`` (also ``strerror``) the library's message, and
    ``filename`` the path involved.
    """

    @property
    def code(self):
        """The library's error code."""
        return self.errno

    @property
    def message(self):
        """The library's message."""
        return self.strerror
