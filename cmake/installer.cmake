# The NSIS installer (makensis).
