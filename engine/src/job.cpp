// The long jobs' failure: its printed form.

#include "orvelle_engine/job.hpp"

#include <ostream>

namespace orvelle_engine::job {

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << failure.text();
}

}  // namespace orvelle_engine::job
