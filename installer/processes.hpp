// The processes of this machine, as far as the scratch files beside a page
// need them: whose a file is, and whether its writer is still there.
#pragma once

namespace installer {

long long own_process_id() noexcept;

// Whether a process with the id `pid` (positive) exists now. One that this
// process may not signal or query counts as existing.
bool process_running(long long pid) noexcept;

}  // namespace installer
