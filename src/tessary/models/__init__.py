"""Models in the annotation loop."""
