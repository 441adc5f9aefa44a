"""Writes the repetitive C++ of the specdbi library from the interface description."""
