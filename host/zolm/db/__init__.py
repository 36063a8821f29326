"""Persistence side of the host: events about the objects it manages."""
