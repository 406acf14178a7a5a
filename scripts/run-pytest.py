"""Runs pytest on one folder for CTest; a folder that holds no tests yet counts as a pass (pytest exits 5)."""
import subprocess
import sys

folder = sys.argv[1]
rc = subprocess.call([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", folder] + sys.argv[2:])
sys.exit(0 if rc == 5 else rc)
