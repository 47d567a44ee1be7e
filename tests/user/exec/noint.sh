#!/bin/no-such-interpreter
