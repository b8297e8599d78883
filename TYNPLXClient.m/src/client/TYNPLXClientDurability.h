// Whether a check-out's commits are durable. Internal to the library.
#pragma once

// The one reading of PLX_FSYNC: "0" makes commits skip forcing files and directories to the
// disk; unset or any other value keeps them durable.
bool TYNPLXDurableCommits();
