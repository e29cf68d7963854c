// Keeps every module library non-empty.
