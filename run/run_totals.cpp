#include "run/run_totals.h"

namespace delvix {

RunTotals totals;

}  // namespace delvix
