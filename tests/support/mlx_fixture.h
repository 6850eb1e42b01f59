// Test fixtures for the worker layer: the test venv's Python, the real and
// fake worker scripts, and the tiny generated MLX model shared by every live
// test of a run. Test-only; call from test threads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "inference/resident_worker.h"

namespace norvix::test {

// A wait for the resident worker's slot a test can afford: two minutes, no cancellation.
inline SlotWait test_slot_wait() { return SlotWait{std::chrono::steady_clock::now() + std::chrono::minutes(2), nullptr}; }

// NORVIX_TEST_PYTHON (the venv's interpreter).
std::string test_python();
// resources/python in the source tree (real worker scripts).
std::filesystem::path worker_resources_dir();
// tests/support (the fake worker scripts).
std::filesystem::path fake_workers_dir();

// The tiny model folder, generated once under the test build tree (keyed by
// the generator's contents) and reused by every later test and run. Fails the
// calling test with a fatal assertion when generation fails.
std::filesystem::path tiny_model_dir();
// The same vocabulary with every weight at full scale: what it says depends on
// the whole context (make_tiny_model.py --mixing).
std::filesystem::path mixing_model_dir();
// The same vocabulary, deeper and wider, and never ending by itself
// (make_tiny_model.py --endless --layers 8 --width 512): each token takes
// long enough that an answer of a few dozen tokens outlasts a read time-out
// of one second.
std::filesystem::path slow_model_dir();
// The tiny model that never ends by itself (make_tiny_model.py --endless):
// with its passes slowed (support/slowed_steps.h) an answer takes as long
// as a test needs on any machine, and no longer.
std::filesystem::path endless_model_dir();
// The tiny model shaped as many released checkpoints are (make_tiny_model.py
// --padded): its config and output have 40 rows, its SentencePiece-style
// tokenizer 29 ids, and after w11 it prefers the padding id 35 to the end of
// sequence.
std::filesystem::path padded_model_dir();
// The tiny vision-language model (tests/support/make_tiny_vlm.py), made the
// same way. Its folder name holds "qwen2-vl", so the resident worker loads it
// with the "vlm" profile.
std::filesystem::path tiny_vlm_dir();

// Puts each repository ("org/repo") into the models library at `root` as the
// embedding scripts look for it: a folder "org__repo" holding config.json and
// an empty weights file. Enough for the scripted embedding worker.
void add_embedding_models(const std::filesystem::path& root, const std::vector<std::string>& repositories);

// True when no process of the group remains.
bool process_group_gone(int pgid);
// True once the resident worker `pid` has gone: its exit is waited for on the
// worker owner's thread (within that owner's own bound), so this waits for
// the owner to have run every exit posted to it, then checks the group.
bool resident_worker_gone(int pid);

}  // namespace norvix::test
