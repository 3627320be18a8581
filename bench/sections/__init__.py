"""One module per part of the benchmark: each measures into an object of its own and prints
its part of the report from it."""
