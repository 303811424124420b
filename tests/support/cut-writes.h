#pragma once

// What a writer does to the file it replaces, checked alike for every writer
// of a whole file (the runtimes' session saves, the GGUF and graph files): a
// write that fails part way (the file-size limit of `ulimit -f` cuts it
// short, as a full disk would) answers false, keeps a file already at the
// path byte for byte (it still reads back) and leaves nothing beside it; a
// write that succeeds puts the same bytes over another file as at a new path.
// And what the dot dumps and the session saves report when they cannot open
// or write their file.

#include <cstddef>
#include <functional>
#include <string>

typedef std::function<bool(const std::string & path)> qv_file_call;

// Runs body in a forked child whose files may not grow past limit bytes
// (SIGXFSZ ignored, so that a write past it fails with EFBIG instead of
// ending the child): its answer, and in *text (when not NULL) the text body
// gave back. A child that cannot be run is a gtest failure, answered true.
bool qv_run_under_file_size_limit(const std::function<bool(std::string & text)> & body, size_t limit,
                                  std::string * text);

// write(path) writes the same file at path each time and read(path) reads
// it back; each answers whether it succeeded. The file written must be
// longer than limit bytes, the file-size limit of the cut writes.
void qv_expect_cut_write_keeps_file(const qv_file_call & write, const qv_file_call & read, size_t limit = 16 * 1024);

// The same for a graph's dot file: dump(path) writes it, a dump that
// succeeds prints nothing to standard error, and a whole file reads back as
// "digraph G {" through its closing "}".
void qv_expect_cut_dot_file_keeps_file(const std::function<void(const std::string & path)> & dump);

// A dot dump that cannot open its file (no path at all, refused as an open
// refuses it; a folder that does not exist) prints only "<func>: failed to
// open <path>: <reason>" to standard error, the path "(null)" for none, makes
// nothing and returns.
void qv_expect_dot_dump_reports_unopenable(const std::function<void(const char * path)> & dump,
                                           const std::string & func);

// save(path, log) saves a session at path and puts what the runtime logged in
// log. A save with no path at all, and one cut short by the file-size limit
// (limit as above), answer false and log "<prefix>(null): failed to open
// (null): Bad address" and "<prefix><path>: write error: File too large".
typedef std::function<bool(const char * path, std::string & log)> qv_logged_save;
void qv_expect_failed_save_names_the_file(const qv_logged_save & save, const std::string & prefix,
                                          size_t limit = 16 * 1024);
