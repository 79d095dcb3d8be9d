# shellcheck shell=bash
# The site as the scripts make and check it: the operator account and its folders, the nodes'
# account, ansible's folder and the build image. The same values as src/site.h, which
# tests/lint holds them to; sourced, never run.
# shellcheck disable=SC2034 # each script uses its own few
ZUL_OPERATOR=medrult
ZUL_OPERATOR_HOME=/home/$ZUL_OPERATOR
# The unit's working folder, the spool: toflash/ and staging/ are in it.
ZUL_SPOOL=/var/spool/zul
ZUL_FILES_ROOT=$ZUL_OPERATOR_HOME/zul/files
ZUL_NODE_USER=pi
ZUL_NODE_HOME=/home/$ZUL_NODE_USER
ZUL_ANSIBLE_DIR=/etc/ansible
ZUL_PLAYBOOK=$ZUL_ANSIBLE_DIR/roles/test.yml
ZUL_PLAYBOOK_STOP=$ZUL_ANSIBLE_DIR/roles/stop.yml
ZUL_BUILD_IMAGE=arm_compiler
