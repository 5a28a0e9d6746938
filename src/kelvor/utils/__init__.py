"""Product-wide utilities."""
