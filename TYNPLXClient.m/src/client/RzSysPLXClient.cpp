// C entry points (filled in with the large-file issue).
