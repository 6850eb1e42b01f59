// Helpers shared by the worker benchmarks: the venv interpreter, the tiny
// model (generated on first use) and running a Python snippet with a deadline.
#pragma once

#include <string>
#include <vector>

namespace norvix::bench {

std::string source_dir();  // the repository
std::string venv_python();
std::string tiny_model();  // generated under build-bench/ on first use
std::string endless_model();  // the same, never ending by itself (w11 goes on to w0)
// A model of make_tiny_model.py with `flags`, generated under build-bench/`name` on first use.
std::string generated_model(const std::string& name, const std::vector<std::string>& flags);
// Runs `python -c code args...`; returns its standard output (the process
// must end within the deadline).
std::string run_python(const std::string& code, const std::vector<std::string>& args);
double seconds_since(long long start_ns);
// Streamed and batched figures of the resident route (resident_bench.cpp).
void run_resident_benchmarks(const std::string& model);
long long now_ns();

}  // namespace norvix::bench
