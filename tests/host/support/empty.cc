// Keeps the base library non-empty before its sources exist.
