"""Clients of the maker's outside services."""
