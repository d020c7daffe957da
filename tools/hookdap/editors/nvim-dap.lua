-- nvim-dap configuration for the hookdap adapter.  Put it in your config
-- (or :luafile it) after setting HOOKTRACER_REPO to this repository.
local dap = require('dap')
local repo = vim.env.HOOKTRACER_REPO or vim.fn.expand('~/hooktracer_x64')

dap.adapters.hookdap = {
  type = 'executable',
  command = 'python3',
  args = { '-m', 'hookdap' },
  options = {
    env = {
      PYTHONPATH = repo .. '/tools',
      HOOKTRACER_MODULE_DIR = repo .. '/build',
    },
  },
}

dap.configurations.python = {
  {
    type = 'hookdap',
    request = 'launch',
    name = 'hookdap: current file',
    program = '${file}',
    cwd = '${workspaceFolder}',
    python = 'python3',
    stopOnEntry = false,
    justMyCode = true,
  },
  {
    -- For a program started with
    --   PYTHONPATH=<repo>/tools python -m hookdap --listen 127.0.0.1:5678 --wait-for-client prog.py
    type = 'hookdap',
    request = 'attach',
    name = 'hookdap: attach to 127.0.0.1:5678',
    connect = { host = '127.0.0.1', port = 5678 },
  },
}
