#pragma once

// What a quantizer does to the files it is given, checked the same way for
// every runtime's quantizer: a run that fails part way (or on a full device)
// leaves no output and a file already at the output path as it was; a run
// that succeeds replaces that file and leaves nothing beside it; an output
// that names the input, however spelled, is refused and the input keeps its
// bytes.

#include <functional>
#include <string>
#include <vector>

struct qv_quantize_outcome {
    bool        ok;
    std::string err; // what the run reported
};

typedef std::function<qv_quantize_outcome(const std::string & in, const std::string & out)> qv_quantize_run;

// Every name of the one file at path that a same-file check must see through:
// the path itself, the path through "./", a hard link and a symbolic link
// (both made now, beside it).
std::vector<std::string> qv_names_of_one_file(const std::string & path);

// Runs the cases above with gtest expectations: good quantizes, fails_midway
// is refused after the output was opened and written to, and a refused
// same-file run reports same_file_message.
void qv_expect_safe_quantizer_files(const qv_quantize_run & run, const std::string & good,
                                    const std::string & fails_midway, const std::string & same_file_message);

// An output that cannot be made or written is refused with a line that names
// the output path and the system's reason, checked with gtest expectations:
// an output in a folder that does not exist, a full device (where the system
// has one), and a limit on the size of files (in a forked child) met part way
// through the writes and by the last bytes, at the close. good quantizes, to
// an output larger than 16 KiB.
void qv_expect_output_failures_say_why(const qv_quantize_run & run, const std::string & good);

// What a plain write to an output path would have kept, checked for a writer
// that replaces its output through a temporary file: write(out) writes the
// same bytes to out each time and answers whether it succeeded. Over a plain
// new path, an existing file of mode 0600, a symbolic link to an existing
// file, a chain of two links and a link whose target does not exist yet: the
// bytes reach the file at the end of the links, every link stays a link with
// its target, a replaced file keeps its permission bits, a new one gets those
// of the process's mask, and nothing is left beside them. A name of 250
// characters is written like any other, and an empty path is refused with
// nothing made in the working folder.
void qv_expect_output_written_as_in_place(const std::function<bool(const std::string & out)> & write);
