#pragma once

namespace delvix::run {

// The counters of the run and its elapsed seconds, through the report channel.
void print_summary();

}  // namespace delvix::run
