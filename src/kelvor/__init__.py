"""The test-automation product's namespace package."""
