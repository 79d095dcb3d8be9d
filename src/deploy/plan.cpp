// The deployment's plan: what one experiment's deployment does, decided without side effects.
#include "deploy/plan.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>

#include "deploy/commands.h"
#include "deploy/quote.h"
#include "deploy/schedule.h"
#include "exp/validate.h"
#include "runs/record.h"
#include "text.h"

namespace {

// What happens next to a refused file, for the operator.
constexpr std::string_view refused_next =
    "; nothing runs, and the file stays in the folder until it is changed";

// The kind picks both the stable code and the tail that tells the operator what the problem costs.
// The code alone stops nothing: plan_content takes plan.refused from the whole problem list, not
// from these reports.
plan_report content_report(const problem& p) {
  switch (p.kind) {
    case problem_kind::refuses:
      return {.code = "refused",
              .text = "refused: " + p.text + std::string(refused_next),
              .line = p.line};
    case problem_kind::leaves_node_out:
      return {.code = "node-left-out",
              .text = p.text +
                      "; that node is left out of the push and the inventory, the others deploy",
              .line = p.line};
    case problem_kind::capacity:
      return {.code = "not-stored", .text = p.text + "; the rest deploys", .line = p.line};
  }
  // A kind that no case names is reported as refused too, with its bare text and no word on what
  // happens next.
  return {.code = "refused", .text = p.text, .line = p.line};
}

std::string nothing_to_build_report(const exp_record& record) {
  std::string text = "nothing to build: arch is \"arm\", ";
  text += quoted(text_or_empty(record.dir));
  text += " holds no readable out.bin and no file is given";
  // True whether it is due yet or not: out.bin may still be put there.
  text += "; when it is due, nothing runs until out.bin is there, and the file stays";
  return text;
}

std::string inventory_dir_report(const site& where, int err) {
  return "cannot write into the inventory folder " + where.inventory_dir + ": " +
         std::strerror(err) +
         "; nothing runs, and the experiment starts at the first scan that finds the folder "
         "writable";
}

std::string unchecked_binary(const exp_record& record, const site& where, int err) {
  return "could not check " + shown(binary_path(record, where)) + ": " + std::strerror(err) +
         "; it decides whether the experiment is built";
}

std::string unchecked_inventory(const site& where, int err) {
  // EPERM is told apart because it concerns the check itself, which needs privilege. The system's
  // own wording would read as if the folder had refused the service.
  if (err == EPERM) {
    return "could not check the inventory folder " + where.inventory_dir +
           ": only root can tell whether the service may write there";
  }
  return "could not check the inventory folder " + where.inventory_dir + ": " + std::strerror(err);
}

// For exp_id 7 and pushes {0, 2} this gives the line "[exp_7]" and then one line each for nodes 0
// and 2, so a node left out by validation is not in the inventory. The indices are used unchecked
// and must come from this record; with no pushes only the header remains.
std::string inventory_text(const exp_record& record, const std::vector<int>& pushes,
                           const site& where) {
  std::string out = "[";
  out += group_name(record.exp_id);
  out += "]\n";
  for (int i : pushes) {
    out += record.nodes[static_cast<size_t>(i)].address + " ansible_user=" + where.node_user + "\n";
  }
  return out;
}

void plan_content(const exp_record& record, deployment_plan& plan) {
  const std::vector<problem> problems = validate(record);
  for (const problem& p : problems) plan.content_reports.push_back(content_report(p));
  plan.refused = refuses(problems);
  if (record.exp_id_out_of_range) {
    plan.content_reports.push_back({.code = "exp_id-range",
                                    .text = "exp_id is outside the 32-bit range and read as " +
                                            std::to_string(record.exp_id) +
                                            "; another such file would share its inventory",
                                    .line = record.lines.exp_id,
                                    .warning = true});
  }
  plan.pushes.reserve(record.nodes.size());
  for (int i = 0; i < node_count(record); ++i) {
    if (const problem* p = node_problem(problems, i)) {
      ++plan.left_out;
      plan.left_out_why.push_back(
          address_pair(record.nodes[static_cast<size_t>(i)].address, p->text));
    } else {
      plan.pushes.push_back(i);
    }
  }
}

// The binary decides the build whether due or not: an "arm" file without a source can only
// deploy once out.bin is there.
void plan_binary(const exp_record& record, const host_facts& facts, const site& where,
                 deployment_plan& plan) {
  // For any other arch build stays false and the binary's state is not looked at.
  if (record.arch != "arm") return;
  // Not gathered for a waiting experiment that has a source: nothing to say then.
  if (facts.binary.state == fact::unknown && facts.binary.error == 0) return;
  if (facts.binary.state == fact::unknown) {
    // A failed check is noted and no more: build stays false and blocked is not set, so this alone
    // does not stop the deployment.
    plan.unchecked.push_back(unchecked_binary(record, where, facts.binary.error));
    return;
  }
  // Only a binary known to be missing asks for a build. With a source file given that is enough;
  // without one there is nothing to compile, so the plan is blocked, even while the experiment
  // still waits.
  plan.build = facts.binary.state == fact::no;
  if (plan.build && !record.file) {
    plan.host_reports.push_back(
        {"nothing-to-build", nothing_to_build_report(record), record.lines.arch});
    plan.blocked = true;
  }
}

std::string where_it_leads(const exp_record& record, const char* what) {
  return std::string(what) + " of dir " + quoted(text_or_empty(record.dir));
}

// Links below the files root are looked at when the experiment is due, as they are then.
void plan_files(const exp_record& record, const host_facts& facts, const site& where,
                deployment_plan& plan) {
  const std::string next = "; nothing runs while it does, and the file stays";
  // Both unknown for one reason: the files root itself could not be resolved.
  if (facts.dir_inside.state == fact::unknown && facts.binary_inside.state == fact::unknown &&
      facts.dir_inside.error == facts.binary_inside.error) {
    // One sentence stands for both facts here; going on would report the same cause twice.
    // Different errors fall through and are told apart below.
    plan.unchecked.push_back("could not check where the links below the files root " +
                             where.files_root + " lead: " + std::strerror(facts.dir_inside.error));
    return;
  }
  // The folder and out.bin are judged separately, so one plan can carry a report on each. Only a
  // definite no blocks; an unknown is just noted as unchecked.
  if (facts.dir_inside.state == fact::no) {
    plan.host_reports.push_back({.code = "dir-outside",
                                 .text = "dir " + quoted(text_or_empty(record.dir)) +
                                         " leads outside the files root " + where.files_root + next,
                                 .line = record.lines.dir});
    plan.blocked = true;
  } else if (facts.dir_inside.state == fact::unknown) {
    plan.unchecked.push_back("could not check where " + where_it_leads(record, "the folder") +
                             " leads: " + std::strerror(facts.dir_inside.error));
  }
  if (facts.binary_inside.state == fact::no) {
    plan.host_reports.push_back({.code = "binary-outside",
                                 .text = "out.bin in " + quoted(text_or_empty(record.dir)) +
                                         " is not a regular file inside the files root " +
                                         where.files_root + next,
                                 .line = record.lines.dir});
    plan.blocked = true;
  } else if (facts.binary_inside.state == fact::unknown) {
    plan.unchecked.push_back("could not check " + where_it_leads(record, "out.bin") + ": " +
                             std::strerror(facts.binary_inside.error));
  }
}

// Checked before anything runs, so that a missing folder costs no build and no push.
void plan_inventory(const host_facts& facts, const site& where, deployment_plan& plan) {
  if (facts.inventory.state == fact::unknown) {
    plan.unchecked.push_back(unchecked_inventory(where, facts.inventory.error));
  } else if (facts.inventory.state == fact::no) {
    plan.host_reports.push_back(
        {"inventory-folder", inventory_dir_report(where, facts.inventory.error), 0});
    plan.blocked = true;
  }
}

// Failures the node itself is thought to cause, recent enough to still count: one for the
// operator (a reflashed node) is never held against it.
bool quarantined(const ledger_entry& e, const site& where, int64_t now) {
  return e.failures >= where.node_quarantine && e.klass != node_class::operator_ &&
         e.klass != node_class::host &&
         now - e.last_failure < int64_t{NODE_QUARANTINE_DAYS} * 86400;
}

// Named before the node is used; at the start, a node that keeps failing is left out, as a
// refused address is, while another node still deploys: an experiment whose every node
// would go deploys to them all, as it did before. The ledger keeps the host's clock, not the
// schedule's.
void plan_ledger(const exp_record& record, const host_facts& facts, const site& where,
                 deployment_plan& plan) {
  const int64_t now = std::time(nullptr);
  std::set<std::string> out;
  if (plan.due) {
    for (const auto& [line, e] : facts.failing) {
      if (quarantined(e, where, now)) out.insert(e.node);
    }
  }
  const auto key_of = [&](int i) { return node_key(record.nodes[static_cast<size_t>(i)].address); };
  if (std::all_of(plan.pushes.begin(), plan.pushes.end(),
                  [&](int i) { return out.count(key_of(i)) != 0; }))
    out.clear();
  for (const auto& [line, e] : facts.failing) {
    if (out.count(e.node) == 0) {
      plan.host_reports.push_back({"node-failing", ledger_warning(e, now), line, true});
      continue;
    }
    plan.host_reports.push_back(
        {"node-quarantined",
         "node " + shown(e.node) + " quarantined: " + ledger_failures(e, now) +
             "; it is left out of the push and the inventory, the others deploy",
         line, true});
  }
  if (out.empty()) return;
  std::vector<int> kept;
  for (int i : plan.pushes) {
    if (out.count(key_of(i)) == 0) {
      kept.push_back(i);
      continue;
    }
    const std::string key = key_of(i);
    const ledger_entry& e =
        std::find_if(facts.failing.begin(), facts.failing.end(), [&](const auto& f) {
          return f.second.node == key;
        })->second;
    ++plan.left_out;
    plan.left_out_why.push_back(address_pair(record.nodes[static_cast<size_t>(i)].address,
                                             "quarantined: " + ledger_failures(e, now)));
  }
  plan.pushes = std::move(kept);
}

}  // namespace

// Both the inventory's header and its file name are built from this, so the two agree. A negative
// id keeps its sign: -5 gives "exp_-5".
std::string group_name(int32_t exp_id) {
  std::string name = "exp_";
  name += std::to_string(exp_id);
  return name;
}

// The folder and the name are joined as they are, so where.inventory_dir must end with a slash.
std::string inventory_path(int32_t exp_id, const site& where) {
  std::string path = where.inventory_dir;
  path += group_name(exp_id);
  path += ".hosts";
  return path;
}

deployment_plan plan_deployment(const exp_record& record, const host_facts& facts,
                                const site& where, time_t now, bool due) {
  deployment_plan plan;
  plan.now = now;
  plan.due = due;
  plan.key = due_key_of(record);
  plan_content(record, plan);
  plan_binary(record, facts, where, plan);
  if (!plan.refused) plan_ledger(record, facts, where, plan);
  if (!plan.due || plan.refused || plan.blocked) return plan;
  plan_files(record, facts, where, plan);
  plan_inventory(facts, where, plan);
  if (plan.blocked) return plan;
  // A writer who meant a later start learns that it runs now, and why.
  if (!date_gives_day(record)) {
    plan.content_reports.push_back(
        {.code = "date-unreadable", .text = NO_READABLE_DATE, .line = record.lines.date});
  }
  plan.seconds = process_time(record);
  plan.inventory_path = inventory_path(record.exp_id, where);
  plan.inventory = inventory_text(record, plan.pushes, where);
  return plan;
}

// plan_for asks the same function, so a later answer for a stored key follows the same rule as the
// plan that gave it.
bool falls_due(const due_key& key, time_t now) {
  return is_due(key, now);
}

deployment_plan plan_for(const exp_record& record, const site& where, time_t now,
                         fact_finder finder, fact_scope waiting) {
  const bool due = falls_due(due_key_of(record), now);
  const host_facts facts = gather_facts(record, where, finder, due ? fact_scope::due : waiting);
  return plan_deployment(record, facts, where, now, due);
}
