# Reads a ctest LastTest.log and prints "FLAKY <test> (<tree>)" for every test that failed and
# then passed in the same run (the rerun of --repeat until-pass). Set tree with -v tree=<dir>.
# Lines of the tests' own output (between "Output:" and "<end of output>") are never read.
/^Output:$/ { out = 1; next }
/^<end of output>$/ { out = 0; next }
out { next }
/^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name) }
/^Test Failed\.$/ { failed[name] = 1 }
/^Test Passed\.$/ { passed[name] = 1 }
END { for (n in failed) if (n in passed) printf "FLAKY %s (%s)\n", n, tree }
