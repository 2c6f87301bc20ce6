/*
 * Looks a word up in a fixed table of form names, writing form only on a match.
 */
#include "forms/output_form.h"

#include <strings.h>

namespace delvix::forms {

bool parse_output_form(std::string_view word, OutputForm& form) {
    struct Named {
        std::string_view name;
        OutputForm form;
    };
    static constexpr Named NAMES[] = {
        {"report", OutputForm::report}, {"grep", OutputForm::grep}, {"json", OutputForm::json}};
    // Sizes must agree first: compared over its own length alone, "js" would pass as json.
    for (const Named& n : NAMES)
        if (word.size() == n.name.size() && strncasecmp(word.data(), n.name.data(), word.size()) == 0) {
            form = n.form;
            return true;
        }
    return false;
}

}  // namespace delvix::forms
