"""zorvane demo: python -m zorvane.demo"""

import sys

import zorvane


def main(argv):
    print("zorvane codecs:")
    for name in zorvane.codecs():
        print(f"  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
