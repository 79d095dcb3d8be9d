// A starting service takes up the runs an earlier instance left: it completes a launch that
// was cut short, watches a playbook whose keeper still runs, and reports the ends it missed.
#pragma once

struct service;

/// Looks at every run of this drop folder not yet ended, before the first scan.
void resume_runs(service& s);

/// Reports the ends of the adopted playbooks whose keepers have ended.
void reap_adopted(service& s);
