// Fixture for the layering check: included from beside it, so of protocol/ itself.
